// The yt-dlp probe against fake `ytdlp` scripts placed in the tool directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "media/probe.h"
#include "media_support.h"

namespace kelvo::media {
namespace {

using namespace std::chrono_literals;
using mediatest::TempDir;

// Long enough for a loaded machine; a fake that exits at once ends the probe well before it, so
// only the deadline tests pass a shorter limit.
constexpr auto kGenerous = std::chrono::milliseconds(30000);

// A fake yt-dlp that records its arguments, one per line, then runs `body`.
std::string fakeYtdlp(const TempDir& dir, const std::string& body, mode_t mode = 0755) {
  // The body is pasted in as raw shell, and the directory sits between single quotes, so its path
  // must contain none. Each run truncates `args`, which therefore holds only the latest call.
  const std::string path = dir / "ytdlp";
  mediatest::writeFile(path,
                       "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" + body + "\n", mode);
  return path;
}

// The state /proc gives a process that was just sent SIGKILL, once the signal
// has had its effect: "" when it is gone, "Z" when it awaits its reaping; its
// state after five seconds otherwise.
std::string stateOnceKilled(int pid) {
  std::string state = "running";
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return "";
    std::string number, name;
    stat >> number >> name >> state;
    if (state == "Z") break;
    std::this_thread::sleep_for(50ms);
  }
  return state;
}

TEST(Probe, ReturnsEverythingWrittenInOrderOnSuccess) {
  TempDir dir;
  const std::string json = R"({"id":"abc","title":"t"})";
  // The text goes to stderr, stdout, then stderr again: the expected order holds only if both
  // streams are captured together.
  const auto tool = fakeYtdlp(dir, "echo 'WARNING: before' >&2\necho '" + json + "'\necho 'WARNING: after' >&2\nexit 0");
  EXPECT_EQ(probeVideo(tool, "https://www.youtube.com/watch?v=abc", kGenerous),
            "WARNING: before\n" + json + "\nWARNING: after\n");
}

TEST(Probe, LinksReachYtdlpAsOneUnquotedArgumentAfterTheOptions) {
  // What yt-dlp received, one argument a line, written out in full.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.youtube.com/watch?v=it's",
       "-j\n--default-search\nytsearch\n--socket-timeout\n30\n--\nhttps://www.youtube.com/watch?v=it's\n"},
      {"-https://www.youtube.com/watch?v=abc",
       "-j\n--default-search\nytsearch\n--socket-timeout\n30\n--\n-https://www.youtube.com/watch?v=abc\n"},
      {"--exec rm", "-j\n--default-search\nytsearch\n--socket-timeout\n30\n--\n--exec rm\n"},
      {"https://youtu.be/x y", "-j\n--default-search\nytsearch\n--socket-timeout\n30\n--\nhttps://youtu.be/x y\n"},
  };
  for (const auto& [link, received] : cases) {
    // A fresh directory for each case keeps an earlier `args` file from satisfying a later
    // comparison.
    TempDir dir;
    const auto tool = fakeYtdlp(dir, "echo '{}'");
    EXPECT_EQ(probeVideo(tool, link, kGenerous), "{}\n") << link;
    EXPECT_EQ(mediatest::readFile(dir / "args"), received) << link;
  }
}

TEST(Probe, FailuresGiveEmptyText) {
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
  };
  // The first two bodies print JSON before failing, so output alone must not count as success.
  // `$$` is the script's own pid, which makes it die by signal instead of exiting with a status.
  const std::vector<Case> cases = {
      {"non-zero exit after printing JSON", "echo '{\"id\":\"abc\"}'; exit 1", 0755},
      {"killed by a signal", "echo '{}'; kill -KILL $$", 0755},
      {"not executable", "echo '{}'", 0644},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_EQ(probeVideo(fakeYtdlp(dir, c.body, c.mode), "https://www.youtube.com/watch?v=abc", kGenerous), "")
        << c.name;
  }
  EXPECT_EQ(probeVideo("", "https://www.youtube.com/watch?v=abc", kGenerous), "");
}

TEST(Probe, BeforeProvisioningAnswersEmptyAtOnce) {
  // Nothing in this test program publishes the process-wide tool paths.
  EXPECT_EQ(app::App().ParseYoutuVideo("https://www.youtube.com/watch?v=abc"), "");
}

TEST(Probe, DeadlineEndsTheRunAndEverythingItStarted) {
  TempDir dir;
  const std::string marks = dir / "pids";
  // The child starts a helper that also holds the output pipe, then hangs.
  const auto tool = fakeYtdlp(dir, "sleep 300 & echo $! > '" + marks + "'\necho partial\nsleep 300");
  EXPECT_EQ(probeVideo(tool, "https://www.youtube.com/watch?v=abc", 1500ms), kProbeTimedOut);

  const std::string helper = mediatest::readFile(marks);
  ASSERT_FALSE(helper.empty());
  const std::string state = stateOnceKilled(std::stoi(helper));
  EXPECT_TRUE(state.empty() || state == "Z") << "helper still " << state;
}

TEST(Probe, AMediaFactsReadDroppedUnreadStopsFfmpegAndWhatItStarted) {
  TempDir dir;
  const std::string marks = dir / "pids";
  // Stands for an FFmpeg whose stream never answers.
  const std::string tool = dir / "ffmpeg";
  mediatest::writeFile(tool,
                       "#!/bin/sh\nsleep 300 & echo $! > '" + marks + ".part'\nmv '" + marks + ".part' '" + marks +
                           "'\nsleep 300\n",
                       0755);
  {
    const MediaFactsRead read(tool, "http://127.0.0.1:9/x.mp4", "");
    EXPECT_TRUE(read.reads("http://127.0.0.1:9/x.mp4", ""));
    EXPECT_FALSE(read.reads("http://127.0.0.1:9/x.mp4", "https://site.test/"));
    EXPECT_FALSE(read.reads("http://127.0.0.1:9/y.mp4", ""));
    for (int i = 0; i < 600 && !std::filesystem::exists(marks); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(marks)) << "the stand-in FFmpeg never started";
  }
  const std::string state = stateOnceKilled(std::stoi(mediatest::readFile(marks)));
  EXPECT_TRUE(state.empty() || state == "Z") << "helper still " << state;
}

TEST(Probe, DeadlineAlsoCoversOutputHeldOpenAfterTheChildExited) {
  TempDir dir;
  // The background subshell inherits stdout, so the pipe sees no end of file although the script
  // has exited with 0.
  const auto tool = fakeYtdlp(dir, "echo '{}'\n(sleep 300) &\nexit 0");
  EXPECT_EQ(probeVideo(tool, "https://www.youtube.com/watch?v=abc", 1500ms), kProbeTimedOut);
}

}  // namespace
}  // namespace kelvo::media
