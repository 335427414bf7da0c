// The direct file download against an HTTP server on 127.0.0.1 that can answer
// 404, hang up early, stall, or leave out the length.
#include <gtest/gtest.h>

#include "media/direct_download.h"
#include "media_support.h"

namespace kelvo::media {
namespace {

using mediatest::EventLog;
using mediatest::FixtureServer;
using mediatest::Payload;
using mediatest::TempDir;

// A dropped connection is tried again at once: the waits between tries are not what these tests are about.
DownloadRequest request(const std::string& url, const std::string& dir, long stallSeconds = kDownloadStallSeconds) {
  // Job id and key make up the output name, so "42" and "1080p" must stay in step with the
  // 42_1080p.mp4 that the fixture expects.
  DownloadRequest made{"42", "1080p", url, dir, stallSeconds};
  made.retryDelays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
  return made;
}

// Keeps the order of arrival, which the rising-percentage check depends on.
std::vector<Payload> progressOf(const std::vector<Payload>& events) {
  std::vector<Payload> out;
  for (const auto& e : events) {
    if (e.method() == "progress") out.push_back(e);
  }
  return out;
}

// Members are built in the order they are declared: events_ subscribes before a test can start a
// job, so no event is missed, and dir_, output_ and temp_ each need the one before.
class DirectDownload : public ::testing::Test {
 protected:
  FixtureServer server_;
  EventLog events_;
  TempDir dir_;
  std::string output_ = dir_ / "42_1080p.mp4";
  std::string temp_ = output_ + ".tmp";

  // Runs one job with standard output captured just around it, then waits for its success or fail
  // event. The capture ends as soon as the call returns, so the console checks need the job to
  // have printed by then.
  std::vector<Payload> run(const std::string& path, long stallSeconds = kDownloadStallSeconds) {
    ::testing::internal::CaptureStdout();
    downloadFileJob(request(server_.url(path), dir_.path(), stallSeconds));
    console_ = ::testing::internal::GetCapturedStdout();
    return events_.untilFinal();
  }
  std::string console_;
};

TEST_F(DirectDownload, SavesTheBodyWithOneProgressEventPerChunk) {
  // The old file is larger than the new body of 1000003 bytes, so bytes left over from it would
  // show in the final comparison.
  mediatest::writeFile(temp_, std::string(5'000'000, 'x'));  // an old temporary file is truncated and reused
  mediatest::writeFile(output_, "earlier download");          // replaced once the new one is complete
  const std::size_t size = 1'000'003;
  const auto events = run("/bytes/" + std::to_string(size));

  ASSERT_EQ(mediatest::finals(events).size(), 1u);
  EXPECT_EQ(events.back().text, R"({"jobId":"42","method":"success","key":"1080p","data":")" + output_ + R"("})");
  const auto progress = progressOf(events);
  // Integer division gives 30, while 1000003 bytes need at least 31 chunks of 32 KiB, so the bound
  // holds however the body is split.
  EXPECT_GE(progress.size(), size / 32768);  // chunks are at most 32 KiB
  double last = 0;
  for (const auto& p : progress) {
    // Strictly greater, and starting from 0: each event must stand for new bytes.
    EXPECT_GT(p.json["data"].get<double>(), last);
    last = p.json["data"].get<double>();
  }
  EXPECT_EQ(progress.back().text, R"({"jobId":"42","method":"progress","key":"1080p","data":100.000000})");
  // Sizes come beside, a few a second, the last one when every byte is in.
  const auto sizes = events_.sizes();
  ASSERT_FALSE(sizes.empty());
  std::int64_t done = 0;
  for (const auto& s : sizes) {
    EXPECT_EQ(s.event, "DOWNLOAD_SIZE_EVENT");
    EXPECT_GT(s.json["data"]["done"].get<std::int64_t>(), done) << s.text;
    done = s.json["data"]["done"].get<std::int64_t>();
  }
  EXPECT_EQ(sizes.back().text,
            R"({"jobId":"42","method":"progress","key":"1080p","data":{"done":1000003,"total":1000003}})");
  // The pattern depends on the position, so a lost, repeated or shifted chunk changes the content
  // even when the size is right.
  EXPECT_EQ(mediatest::readFile(output_), FixtureServer::patternBytes(0, size));
  EXPECT_FALSE(std::filesystem::exists(temp_));
  EXPECT_EQ(console_, "\nDownload completed and saved as " + output_ + "\n");
}

TEST_F(DirectDownload, WithoutADeclaredLengthSavesTheBodyButReportsNoPercentages) {
  const auto events = run("/nolength/300000");
  // A single event means the success came without any percentage; size events are kept in a
  // separate list and do not count here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().method(), "success");
  // The bytes still give a speed.
  for (const auto& s : events_.sizes()) {
    EXPECT_FALSE(s.json["data"].contains("total")) << s.text;
    EXPECT_LE(s.json["data"]["done"].get<std::int64_t>(), 300000) << s.text;
  }
  EXPECT_EQ(mediatest::readFile(output_), FixtureServer::patternBytes(0, 300000));
}

TEST_F(DirectDownload, AnEmptyBodyWithLengthZeroSucceedsWithoutProgress) {
  const auto events = run("/bytes/0");
  // No byte arrives, so there is nothing to report a share of, and the empty file is still
  // published under its final name.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().method(), "success");
  EXPECT_TRUE(std::filesystem::exists(output_));
  EXPECT_EQ(std::filesystem::file_size(output_), 0u);
}

// One row of the failure table: what to request, and what the event, the console and the temporary
// file must show afterwards.
struct FailureCase {
  const char* name;
  std::string path;
  long stallSeconds;
  std::string data;          // the fail event's text, or its start when `dataIsPrefix`
  bool dataIsPrefix;
  std::string consoleStart;  // the console line's fixed part
  long tempSize;             // what the temporary file keeps; -1: it is gone
};

TEST_F(DirectDownload, FailuresKeepAnEarlierOutputUntouched) {
  // The server sends half of the 200000 bytes for /cut, which leaves 100000, and 1000 bytes for
  // /stall before it goes silent. The stall row allows only 2 seconds so that the test ends soon.
  const std::vector<FailureCase> cases = {
      {"error status", "/missing", kDownloadStallSeconds, "HTTP 404", false, "Error downloading file: HTTP 404", -1},
      {"transfer cut short", "/cut/200000", kDownloadStallSeconds, "", true, "Error writing file: ", 100000},
      {"transfer stalls", "/stall/200000", 2, "", true, "Error writing file: ", 1000},
  };
  for (const auto& c : cases) {
    mediatest::writeFile(output_, "earlier download");
    // Clears what the row before left behind, so the size checked below comes from this row alone.
    std::filesystem::remove(temp_);
    // A log of its own for each row, because untilFinal returns at the first final event it holds
    // and would otherwise stop at an earlier row's.
    EventLog events;
    ::testing::internal::CaptureStdout();
    downloadFileJob(request(server_.url(c.path), dir_.path(), c.stallSeconds));
    const std::string console = ::testing::internal::GetCapturedStdout();
    const auto received = events.untilFinal();

    ASSERT_EQ(mediatest::finals(received).size(), 1u) << c.name;
    const Payload& last = received.back();
    EXPECT_EQ(last.method(), "fail") << c.name;
    const std::string data = last.json["data"];
    EXPECT_FALSE(data.empty()) << c.name;
    if (!c.dataIsPrefix) {
      EXPECT_EQ(data, c.data) << c.name;
    }
    // Where the reason is not fixed, it is taken from the event, so the console and the event must
    // give the same words.
    EXPECT_EQ(console, c.consoleStart + (c.dataIsPrefix ? data : "") + "\n") << c.name;
    EXPECT_EQ(mediatest::readFile(output_), "earlier download") << c.name;
    EXPECT_EQ(std::filesystem::exists(temp_), c.tempSize >= 0) << c.name;
    if (c.tempSize >= 0) {
      // The server fills /cut with 'c' and /stall with 's', so the content also tells which answer
      // was saved.
      EXPECT_EQ(mediatest::readFile(temp_), c.path.starts_with("/cut") ? std::string(c.tempSize, 'c')
                                                                       : std::string(c.tempSize, 's'))
          << c.name;
    }
  }
}

TEST_F(DirectDownload, ARequestThatCannotBeMadeLeavesTheEmptyTemporaryFile) {
  ::testing::internal::CaptureStdout();
  // Nothing is expected to listen on port 1, so the connection fails without an answer. The
  // temporary file is there already and stays empty, unlike after a 404, where it is gone.
  downloadFileJob(request("http://127.0.0.1:1/x.mp4", dir_.path()));
  const std::string console = ::testing::internal::GetCapturedStdout();
  const auto events = events_.untilFinal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().method(), "fail");
  EXPECT_TRUE(console.starts_with("Error downloading file: ")) << console;
  EXPECT_TRUE(std::filesystem::exists(temp_));
  EXPECT_EQ(std::filesystem::file_size(temp_), 0u);
}

TEST_F(DirectDownload, AFolderThatDoesNotExistFailsBeforeAnyRequest) {
  const std::string nowhere = dir_ / "missing/42_1080p.mp4";
  ::testing::internal::CaptureStdout();
  // The retry waits keep their defaults here; they do not matter because the job ends before it
  // connects.
  downloadFileJob({"42", "1080p", server_.url("/bytes/10"), dir_ / "missing"});
  const std::string console = ::testing::internal::GetCapturedStdout();
  const auto events = events_.untilFinal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().method(), "fail");
  EXPECT_TRUE(console.starts_with("Error creating file: open " + nowhere + ".tmp: ")) << console;
  // The server records each request it handles, so an empty list shows that the file is opened
  // before anything is fetched.
  EXPECT_TRUE(server_.requests().empty());
}

TEST(WriteCounter, CountsEveryChunkAndReportsTheShareOfTheTotal) {
  std::vector<double> reported;
  // With a total of 400, the first 100 bytes give 25 percent, the empty chunk reports 25 again,
  // and the last 300 bring it to 100.
  WriteCounter counter{400, 0, [&](double percent) { reported.push_back(percent); }};
  EXPECT_EQ(counter.Write(std::string(100, 'a')), 100u);
  EXPECT_EQ(counter.Write(""), 0u);
  EXPECT_EQ(counter.Write(std::string(300, 'b')), 300u);
  EXPECT_EQ(counter.Downloaded, 400);
  EXPECT_EQ(reported, (std::vector<double>{25, 25, 100}));

  // A total of -1 stands for an unknown length: the bytes are still counted, but the callback is
  // not called, so the list stays at three entries.
  WriteCounter unknown{-1, 0, [&](double percent) { reported.push_back(percent); }};
  unknown.Write("abc");
  EXPECT_EQ(unknown.Downloaded, 3);
  EXPECT_EQ(reported.size(), 3u);
}

}  // namespace
}  // namespace kelvo::media
