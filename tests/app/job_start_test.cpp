// A job whose thread cannot be made still ends with its one fail event, and
// the bound method still answers. The thread is refused for real: the child
// process of the death test lowers its address-space limit below what a new
// thread's stack needs.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "app/app.h"
#include "media/media_support.h"

namespace kelvo::media {
namespace {

// The process's current virtual size in bytes.
rlim_t virtualSize() {
  std::ifstream status("/proc/self/statm");
  unsigned long pages = 0;
  status >> pages;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// In the child: every check, then an exit status that tells the parent.
[[noreturn]] void startThreeJobsWithoutThreads() {
  mediatest::EventLog events;
  const app::App app;
  // Room for small allocations, none for a thread's 8 MiB stack.
  const rlimit limit{virtualSize() + 4 * 1024 * 1024, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
  const std::string answers = app.DownloadFile("41", "http://127.0.0.1:1/x.mp4", "720p") +
                              app.MergeVideo("42", "1080p", "http://127.0.0.1:1/v", "", "") +
                              app.VideoConvert("43", "/nowhere.webm");
  if (answers != "successsuccesssuccess") ::_exit(11);
  // The three fail events were emitted before the methods answered; one take has them all.
  const auto finals = mediatest::finals(events.untilFinal(std::chrono::seconds(10)));
  if (finals.size() != 3) ::_exit(12);
  for (const auto& f : finals) {
    if (f.method() != "fail") ::_exit(13);
    if (!f.json["data"].get<std::string>().starts_with("the job could not start: ")) ::_exit(14);
  }
  std::map<std::string, std::string> eventOfJob;
  for (const auto& f : finals) eventOfJob[f.json["jobId"].get<std::string>()] = f.event;
  const std::map<std::string, std::string> expected = {
      {"41", "DOWNLOAD_EVENT"}, {"42", "DOWNLOAD_EVENT"}, {"43", "CONVERT_EVENT"}};
  if (eventOfJob != expected) {
    for (const auto& f : finals) std::fprintf(stderr, "%s %s\n", f.event.c_str(), f.text.c_str());
    ::_exit(15);
  }
  ::_exit(0);
}

TEST(JobStartDeathTest, AJobWithoutAThreadEndsWithOneFailEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startThreeJobsWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::media
