// Jobs whose source or inputs go wrong: each ends in exactly one fail event
// that says what happened, and nothing is reported as a download that is not one.
#include <gtest/gtest.h>

#include "media/compose_job.h"
#include "media/convert_job.h"
#include "media/direct_download.h"
#include "media/stall_limit.h"
#include "media_support.h"

namespace kelvo::media {
namespace {

using mediatest::EventLog;
using mediatest::FixtureServer;
using mediatest::Payload;

std::string systemFfmpeg() { return "/usr/bin/ffmpeg"; }

// The tests write into one shared download folder, so an id must not come twice. With process id
// 1234 the second call gives "812342"; the counter separates jobs in one process, the process id
// separates programs.
std::string freshJobId() {
  static int counter = 0;
  return "8" + std::to_string(::getpid()) + std::to_string(++counter);
}

// The fixed key "1080p" is what makes the output <id>_1080p.mp4, the name that the tests look for
// afterwards.
ComposeRequest requestFor(const std::string& id, const std::string& video, const std::string& audio = "",
                          const std::string& referer = "") {
  return {systemFfmpeg(), id, "1080p", video, audio, referer, mediatest::downloadDir(), {"3", "copy", "copy"}};
}

// The job's one final event, which must be a fail; its text.
std::string onlyFailText(const std::vector<Payload>& events) {
  const auto finals = mediatest::finals(events);
  // A wrong outcome is returned as text too, so the caller's comparison fails and prints what came
  // in place of the one fail.
  if (finals.size() != 1) return "expected one final event, got " + std::to_string(finals.size());
  if (finals.front().method() != "fail") return "not a fail: " + finals.front().text;
  return finals.front().json["data"];
}

// Each test gets a new server and serves the files again, so its request list starts empty. The
// tests that expect no request at all rely on that.
class SourceFault : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.serve("video.mp4", mediatest::fixtures().mp4);
    server_.serve("audio.m4a", mediatest::fixtures().m4a);
  }
  FixtureServer server_;
};

TEST_F(SourceFault, AnInputCutOffMidTransferFailsTheJobAndSaysSo) {
  struct Case {
    const char* name;
    std::string video;
    std::string audio;
  };
  // The merge is given a complete video and a cut audio input, so the check has to cover the
  // second input as well as the first.
  const std::vector<Case> cases = {
      {"single input", server_.url("/cutfile/video.mp4"), ""},
      {"audio input of a merge", server_.url("/files/video.mp4"), server_.url("/cutfile/audio.m4a")},
  };
  for (const auto& c : cases) {
    EventLog events;
    const std::string id = freshJobId();
    composeVideo(requestFor(id, c.video, c.audio));
    // FFmpeg ends such an input as if it were complete and exits with 0.
    const std::string text = onlyFailText(events.untilFinal());
    EXPECT_EQ(text, "the source ended before the whole stream had arrived") << c.name;
    EXPECT_FALSE(std::filesystem::exists(mediatest::downloadDir() + "/" + id + "_1080p.mp4")) << c.name;
  }
}

TEST_F(SourceFault, AnInputThatStopsAnsweringEndsTheJobAfterTheReadTimeOut) {
  ComposeRequest request = requestFor(freshJobId(), server_.url("/stallfile/video.mp4"));
  request.settings.readTimeoutSeconds = 1;  // the real limit is the direct download's minute
  EventLog events;
  composeVideo(request);  // returns only once FFmpeg has ended
  const std::string text = onlyFailText(events.untilFinal());
  // Searched for within the text, so the check does not depend on what else the message says.
  EXPECT_NE(text.find("the source stopped sending"), std::string::npos) << text;
}

TEST_F(SourceFault, InputsOtherThanHttpAreRefusedByFfmpeg) {
  mediatest::TempDir dir;
  const std::string local = mediatest::fixtures().mp4;
  struct Case {
    const char* name;
    std::string video;
    std::string audio;
  };
  // The audio case has a video that can be read, so its failure can only come from the audio
  // input.
  const std::vector<Case> cases = {
      {"a local path as the video", local, ""},
      {"a file link as the audio", server_.url("/files/video.mp4"), "file://" + local},
      {"a concatenation of local files", "concat:" + local + "|" + local, ""},
  };
  for (const auto& c : cases) {
    const std::string id = freshJobId();
    EventLog events;
    composeVideo(requestFor(id, c.video, c.audio));
    const std::string text = onlyFailText(events.untilFinal());
    // An exit status shows that FFmpeg was started and turned the input down itself, unlike the
    // "refused:" text, which the job gives before any request is made.
    EXPECT_TRUE(text.starts_with("exit status ")) << c.name << ": " << text;
    EXPECT_FALSE(std::filesystem::exists(mediatest::downloadDir() + "/" + id + "_1080p.mp4")) << c.name;
  }
  // A conversion reads its local file and nothing else: not even an HTTP link.
  const std::size_t requestsBefore = server_.requests().size();
  EventLog events;
  convertVideo({systemFfmpeg(), freshJobId(), server_.url("/files/video.mp4"), mediatest::downloadDir(), "3"});
  EXPECT_TRUE(onlyFailText(events.untilFinal()).starts_with("exit status "));
  // Compared with an earlier count, not with zero, because the table's audio case names a video on
  // this same server and may have fetched it.
  EXPECT_EQ(server_.requests().size(), requestsBefore);
}

TEST_F(SourceFault, ARefererOrLinkWithALineBreakIsRefusedBeforeAnyRequest) {
  // In an HTTP header a line break ends one field and begins the next, as the X-Injected and
  // Cookie texts would. CR and LF each count alone, also at the very end, and links are held to
  // the same rule as the referer.
  const std::vector<std::pair<const char*, ComposeRequest>> cases = {
      {"referer with CR LF", requestFor(freshJobId(), server_.url("/files/video.mp4"), "",
                                        "https://www.youtube.com/\r\nX-Injected: 1")},
      {"referer with LF only", requestFor(freshJobId(), server_.url("/files/video.mp4"), "", "a\nCookie: x=1")},
      {"referer ending in CR", requestFor(freshJobId(), server_.url("/files/video.mp4"), "", "https://a/\r")},
      {"audio link with a line break", requestFor(freshJobId(), server_.url("/files/video.mp4"),
                                                  server_.url("/files/audio.m4a") + "\r\nX-Injected: 1")},
  };
  for (const auto& [name, request] : cases) {
    EventLog events;
    ::testing::internal::CaptureStdout();
    composeVideo(request);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(onlyFailText(events.untilFinal()), "refused: the referer or a link holds a line break") << name;
    EXPECT_NE(logged.find("level=error"), std::string::npos) << name;
  }
  // Checked once after the loop, so it covers all the cases: even the intact video link next to
  // the broken audio link was not asked for.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SourceFault, AnEmptyDownloadFolderFailsEachJobAtOnceWithoutWritingAnything) {
  const std::string id = freshJobId();
  ComposeRequest compose = requestFor(id, server_.url("/files/video.mp4"));
  compose.downloadDir = "";
  DownloadRequest download{id, "720p", server_.url("/bytes/100"), "", kDownloadStallSeconds};
  const ConvertRequest convert{systemFfmpeg(), id, mediatest::fixtures().webm, "", "3"};
  // The lambdas hold references to the three requests above, which must therefore outlive this
  // list.
  const std::vector<std::pair<const char*, std::function<void()>>> jobs = {
      {"merge", [&] { composeVideo(compose); }},
      {"direct download", [&] { downloadFileJob(download); }},
      {"conversion", [&] { convertVideo(convert); }},
  };
  for (const auto& [name, run] : jobs) {
    EventLog events;
    run();
    EXPECT_EQ(onlyFailText(events.untilFinal()), kNoDownloadFolder) << name;
  }
  EXPECT_TRUE(server_.requests().empty());
  // Joined with an empty folder, a name such as "/" + id + "_720p.mp4" would land in the root of
  // the file system, so that is where the check looks, the direct download's partial file
  // included.
  for (const char* name : {"_1080p.mp4", "_720p.mp4", "_720p.mp4.tmp", "_convert.mp4"}) {
    EXPECT_FALSE(std::filesystem::exists("/" + id + name)) << name;
  }
}

}  // namespace
}  // namespace kelvo::media
