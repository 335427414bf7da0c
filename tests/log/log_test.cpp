/*
 * Checks the text the log formatters build and where log records end up. Two tests compare
 * returned strings only. The third opens the process-wide log in a temporary folder, writes from
 * one thread and then from eight, and holds the file against the captured standard output. The
 * order matters there: the writers are joined and the log is opened again before the file is read.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "support/temp_dir.h"

namespace {

using kelvo::log::formatRecord;
using kelvo::log::formatValue;
using kelvo::log::Level;

TEST(Log, ValuesAreBareOnlyForTheListedCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"-._/@^+", "-._/@^+"},
      {"onStartup", "onStartup"},
      {"has blank", "\"has blank\""},
      {"", "\"\""},
      {"colon:", "\"colon:\""},
      {"quote\"back\\", "\"quote\\\"back\\\\\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"2026-12-16T08:00:00+01:00", "\"2026-12-16T08:00:00+01:00\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(formatValue(in), out) << in;
}

TEST(Log, ARecordIsTimeLevelAndMessageInThatOrder) {
  EXPECT_EQ(formatRecord("2026-12-16T09:00:00Z", Level::error, "Error select file:no window"),
            "time=\"2026-12-16T09:00:00Z\" level=error msg=\"Error select file:no window\"");
  // The colons in the time force quotes, while onStartup has only bare characters and stays
  // unquoted.
  EXPECT_EQ(formatRecord("2026-12-16T09:00:00Z", Level::debug, "onStartup"),
            "time=\"2026-12-16T09:00:00Z\" level=debug msg=onStartup");
}

// The log is process-wide, so everything about its file is checked in one place.
TEST(Log, ErrorsReachTheFileWholeDebugNeverDoesAndWritersDoNotInterleave) {
  const kelvo::testing::TempDir dir;
  kelvo::log::open(dir.path().string());
  ::testing::internal::CaptureStdout();

  kelvo::log::debug("onStartup");
  kelvo::log::error("Error select file:some thing failed");
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      // The 200 extra characters make long records, so a write split between threads would show up
      // as a broken line below.
      for (int i = 0; i < 500; ++i) kelvo::log::error("writer " + std::to_string(t) + " record " + std::to_string(i) + std::string(200, 'x'));
    });
  }
  for (auto& w : writers) w.join();
  const std::string console = ::testing::internal::GetCapturedStdout();
  kelvo::log::open(dir.path().string());  // let go of the file before the folder goes

  const std::string file = dir.read("logs.log");
  EXPECT_EQ(file.find("onStartup"), std::string::npos);
  EXPECT_NE(file.find("level=error msg=\"Error select file:some thing failed\"\n"), std::string::npos);
  // As the two texts must be equal, the missing debug record is missing from standard output too.
  EXPECT_EQ(console, file) << "every record goes to the file and to standard output";

  // The whole line has to match, so two records run together on one line fail.
  const std::regex record(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=error msg=(\w+|"[^"]*"))re");
  std::istringstream lines(file);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, record)) << line;
    ++count;
  }
  // One error from the main thread and 8 * 500 from the writers make 4001; the debug record must
  // not add to it.
  EXPECT_EQ(count, 1 + 8 * 500);
}

}  // namespace
