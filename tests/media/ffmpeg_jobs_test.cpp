// The download/merge and conversion jobs with the real FFmpeg, fetching
// fixtures from an HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "app/job_inputs.h"
#include "util/base64.h"
#include "media/compose_job.h"
#include "media/convert_job.h"
#include "media/ffmpeg_args.h"
#include "media/media_link.h"
#include "media/partial_output.h"
#include "media/tools.h"
#include "media_support.h"
#include "settings/settings.h"

namespace kelvo::media {
namespace {

using mediatest::EventLog;
using mediatest::FixtureServer;
using mediatest::installedFfmpeg;
using mediatest::Payload;

// Runs compose and convert jobs on small media files and judges them from outside: by the events
// they emit, the file they leave, the requests the server saw and, for failures, the log on
// standard output. An EventLog has to exist before its job starts, since it collects events only
// from then on; the test then waits in untilFinal(). That call also returns when its patience runs
// out, so the last event still has to be checked. The tests share one download folder, and the id
// made here from process id and counter keeps their outputs apart.
std::string jobId() {
  static int counter = 0;
  return "7" + std::to_string(::getpid()) + std::to_string(++counter);
}

// Progress only before the one final event, never falling.
void expectOrderedProgressThenOne(const std::vector<Payload>& events, const std::string& method) {
  // With no events, back() below would be undefined. A fatal assertion leaves just this helper, so
  // the calling test goes on after it.
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].method(), "progress") << events[i].text;
  EXPECT_EQ(events.back().method(), method) << events.back().text;
  // Starts below zero so that a first progress of 0 passes.
  double last = -1;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const double percent = events[i].json["data"].get<double>();
    EXPECT_GE(percent, last);
    last = percent;
  }
}

// A job's request as a caller hands it over: the system's FFmpeg, the test's
// download folder, three threads, stream copy.
ComposeRequest composeRequest(const std::string& id, const std::string& key, const std::string& video,
                              const std::string& audio = "", const std::string& referer = "") {
  // The values go in by position, so their order has to follow the fields of ComposeRequest. The
  // choice of streams is not given here; a test that needs one sets it afterwards.
  return {installedFfmpeg(), id, key, video, audio, referer, mediatest::downloadDir(), {"3", "copy", "copy"}};
}

// A header that was not sent reads as an empty string, which is how the tests check that no
// Referer went out.
std::string headerOf(const FixtureServer::Seen& seen, const std::string& name) {
  const auto found = seen.headers.find(name);
  return found == seen.headers.end() ? "" : found->second;
}

class FfmpegJob : public ::testing::Test {
 protected:
  // A new server for each test, so requests() holds only what this test's jobs asked for.
  FixtureServer server_;
  EventLog events_;
  void SetUp() override {
    server_.serve("video.mp4", mediatest::fixtures().mp4);
    server_.serve("audio.m4a", mediatest::fixtures().m4a);
  }
};

TEST_F(FfmpegJob, MergeJoinsVideoAndAudioIntoOneMp4WithRisingProgress) {
  // The job's inputs as the bound method reads them: FFmpeg through provisioning
  // (which keeps the file present in the tool directory), the settings from the store.
  installedFfmpeg();
  // The content given here is not a program, so the job below can succeed only if provisioning
  // leaves the link made by installedFfmpeg() in place.
  const std::map<std::string, std::string_view> files = {{"assets/ffmpeg", "not written: a file of that name exists"}};
  provisionTools(assets::AssetSet(files));
  ASSERT_EQ(ffmpegPath(), toolDirectory() + "/ffmpeg");

  const std::string id = jobId();
  composeVideo(app::composeRequest(id, "1080p", server_.url("/files/video.mp4"), server_.url("/files/audio.m4a"),
                                   "https://www.youtube.com/"));

  const auto events = events_.untilFinal();
  expectOrderedProgressThenOne(events, "success");
  // The ordering check also accepts a lone final event, so the presence of progress needs its own
  // check.
  EXPECT_GE(events.size(), 2u) << "at least one progress event";
  const std::string output = mediatest::downloadDir() + "/" + id + "_1080p.mp4";
  // Compared as text and not as parsed JSON, so the order of the fields and the spacing count too.
  EXPECT_EQ(events.back().text,
            R"({"jobId":")" + id + R"(","method":"success","key":"1080p","data":")" + output + R"("})");
  for (const auto& e : events) EXPECT_EQ(e.event, "DOWNLOAD_EVENT");
  // The inputs' bytes as they are fetched come as sizes beside, against both declared lengths together.
  const auto sizes = events_.sizes();
  ASSERT_FALSE(sizes.empty());
  const auto inputsLength = static_cast<std::int64_t>(std::filesystem::file_size(mediatest::fixtures().mp4) +
                                                      std::filesystem::file_size(mediatest::fixtures().m4a));
  for (const auto& s : sizes) {
    EXPECT_EQ(s.event, "DOWNLOAD_SIZE_EVENT");
    EXPECT_EQ(s.json["jobId"], id);
    // A payload without a total reads as -1 here and fails the comparison.
    EXPECT_EQ(s.json["data"].value("total", -1), inputsLength) << s.text;
  }
  EXPECT_EQ(sizes.back().json["data"]["done"], inputsLength);

  const auto info = mediatest::probeStreams(output);
  EXPECT_EQ(info.video, 1);
  // The video fixture is made without sound, so this stream can only come from the second input.
  EXPECT_EQ(info.audio, 1);
  EXPECT_NEAR(info.duration, mediatest::Fixtures::kSeconds, 0.3);

  bool sawVideo = false;
  bool sawAudio = false;
  for (const auto& seen : server_.requests()) {
    EXPECT_EQ(headerOf(seen, "Referer"), "https://www.youtube.com/") << seen.path;
    EXPECT_EQ(headerOf(seen, "User-Agent"), kBrowserUserAgent) << seen.path;
    sawVideo = sawVideo || seen.path == "/files/video.mp4";
    sawAudio = sawAudio || seen.path == "/files/audio.m4a";
  }
  EXPECT_TRUE(sawVideo);
  EXPECT_TRUE(sawAudio);
}

TEST_F(FfmpegJob, SingleInputSendsNoRefererAndUnwrapsAProxiedLink) {
  const std::string id = jobId();
  const std::string proxied = settings::current().mediaHost + kProxiedMediaPath +
                              "?url=" + util::base64Encode(server_.url("/files/video.mp4"));
  ComposeRequest request = app::composeRequest(id, "720p", proxied, "", "");
  // The link is unwrapped while the request is being built, before the job sees it.
  EXPECT_EQ(request.videoUrl, server_.url("/files/video.mp4"));
  request.ffmpeg = installedFfmpeg();
  composeVideo(request);

  const auto events = events_.untilFinal();
  expectOrderedProgressThenOne(events, "success");
  const auto info = mediatest::probeStreams(mediatest::downloadDir() + "/" + id + "_720p.mp4");
  EXPECT_EQ(info.video, 1);
  EXPECT_EQ(info.audio, 0);
  const auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  // Requests that reach this server under the plain path show that FFmpeg went straight to the
  // inner address and not through the media host.
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/files/video.mp4");
    EXPECT_EQ(headerOf(s, "Referer"), "");
    EXPECT_EQ(headerOf(s, "User-Agent"), kBrowserUserAgent);
  }
}

TEST_F(FfmpegJob, FailuresEndInExactlyOneFailEvent) {
  mediatest::TempDir tools;
  const std::string notExecutable = tools / "ffmpeg";
  // A valid script without any execute bit, so starting it fails on permission and not on its
  // content.
  mediatest::writeFile(notExecutable, "#!/bin/sh\nexit 0\n", 0644);
  struct Case {
    const char* name;
    std::string ffmpeg;
    std::string jobId;
    std::string video;
    std::string logLine;   // the error record expected on standard output
    std::string dataStart;
  };
  // Two kinds of failure, with different log lines and data: a tool that never starts (empty path,
  // no execute permission), and one that starts and exits with an error. The last case relies on
  // the job id being part of the output path, where its slash names a folder that does not exist.
  const std::vector<Case> cases = {
      {"unreachable link", installedFfmpeg(), jobId(), "http://127.0.0.1:1/video.mp4",
       "Error waiting for command:exit status ", "exit status "},
      {"empty tool path", "", jobId(), server_.url("/files/video.mp4"), "Error starting command:", "no program"},
      {"tool not executable", notExecutable, jobId(), server_.url("/files/video.mp4"), "Error starting command:",
       "start " + notExecutable + ": Permission denied"},
      {"job id leading into a missing folder", installedFfmpeg(), "missing/" + jobId(),
       server_.url("/files/video.mp4"), "Error waiting for command:exit status ", "exit status "},
  };
  for (const auto& c : cases) {
    // A fresh log for each case, so the count of final events below covers this one job.
    EventLog events;
    ::testing::internal::CaptureStdout();
    ComposeRequest request = composeRequest(c.jobId, "480p", c.video);
    request.ffmpeg = c.ffmpeg;
    composeVideo(request);
    // Ends the capture before any assertion can leave the loop. The error record must have been
    // written by the time composeVideo returns, as nothing later is captured.
    const std::string logged = ::testing::internal::GetCapturedStdout();
    const auto received = events.untilFinal();
    ASSERT_EQ(mediatest::finals(received).size(), 1u) << c.name;
    const Payload& last = received.back();
    EXPECT_EQ(last.method(), "fail") << c.name;
    EXPECT_EQ(last.json["jobId"], c.jobId) << c.name;
    EXPECT_EQ(last.json["key"], "480p") << c.name;
    EXPECT_TRUE(last.json["data"].get<std::string>().starts_with(c.dataStart)) << c.name << ": " << last.text;
    // Searched in the raw text because parsing would hide the space after the comma, which the
    // success payload does not have.
    EXPECT_NE(last.text.find(R"(", "data":")"), std::string::npos) << c.name;
    EXPECT_NE(logged.find("level=error"), std::string::npos) << c.name;
    EXPECT_NE(logged.find(c.logLine), std::string::npos) << c.name << ": " << logged;
    EXPECT_FALSE(std::filesystem::exists(mediatest::downloadDir() + "/" + c.jobId + "_480p.mp4")) << c.name;
  }
}

TEST_F(FfmpegJob, AChoiceOfStreamsThatIsNotOneIsRefusedBeforeFfmpegStarts) {
  // A negative index, an index that is too high, and a second index without a first. The link
  // itself works, so the refusal can only come from the choice.
  const std::vector<StreamChoice> refused = {{-1, std::nullopt}, {0, 10000}, {std::nullopt, 1}};
  for (const auto& streams : refused) {
    EventLog events;
    ComposeRequest request = composeRequest(jobId(), "240p", server_.url("/files/video.mp4"));
    request.streams = streams;
    composeVideo(request);
    const auto finals = mediatest::finals(events.untilFinal());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals.front().method(), "fail");
    EXPECT_EQ(finals.front().json["data"], "refused: the chosen streams are not valid");
  }
  // FFmpeg would have asked for the video, so an empty list shows it was never started on it.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FfmpegJob, ConversionTurnsWebmIntoH264AndAac) {
  const std::string id = jobId();
  convertVideo({installedFfmpeg(), id, mediatest::fixtures().webm, mediatest::downloadDir(), "3"});

  const auto events = events_.untilFinal();
  expectOrderedProgressThenOne(events, "success");
  EXPECT_GE(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "CONVERT_EVENT");
    EXPECT_FALSE(e.json.contains("key"));
  }
  const auto sizes = events_.sizes();
  ASSERT_FALSE(sizes.empty());
  for (const auto& s : sizes) EXPECT_EQ(s.event, "CONVERT_SIZE_EVENT");
  const std::string output = mediatest::downloadDir() + "/" + id + "_convert.mp4";
  EXPECT_EQ(events.back().json["data"], output);
  const auto info = mediatest::probeStreams(output);
  // The input is VP9 with Opus, so these codecs show that both streams were encoded anew and not
  // copied.
  EXPECT_EQ(info.videoCodec, "h264");
  EXPECT_EQ(info.audioCodec, "aac");
  EXPECT_NEAR(info.duration, mediatest::Fixtures::kSeconds, 0.3);
}

TEST_F(FfmpegJob, ConversionOfAnUnreadableInputFails) {
  mediatest::TempDir dir;
  mediatest::writeFile(dir / "broken.webm", "this is not a video");
  const std::string id = jobId();
  convertVideo({installedFfmpeg(), id, dir / "broken.webm", mediatest::downloadDir(), "3"});
  const auto events = events_.untilFinal();
  // One event in all: the input is rejected before there is any progress to report.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().method(), "fail");
  EXPECT_EQ(events.back().event, "CONVERT_EVENT");
  EXPECT_FALSE(std::filesystem::exists(convertOutputPath(mediatest::downloadDir(), id)));
}

TEST_F(FfmpegJob, AConversionThatCannotBePublishedFailsAndLeavesNoTemporaryFile) {
  // FFmpeg finishes, but the file cannot be published: a folder stands at its
  // name, so the rename fails and the job with it.
  const std::string id = jobId();
  const std::string output = convertOutputPath(mediatest::downloadDir(), id);
  std::filesystem::create_directory(output);
  // The inner folder is there to show afterwards that the job did not clear the place to make room
  // for its file.
  std::filesystem::create_directory(output + "/inside");
  convertVideo({installedFfmpeg(), id, mediatest::fixtures().webm, mediatest::downloadDir(), "3"});
  const auto events = events_.untilFinal();
  ASSERT_EQ(mediatest::finals(events).size(), 1u);
  EXPECT_EQ(events.back().method(), "fail");
  // The prefix places the failure at the publishing step, after FFmpeg had finished its work.
  EXPECT_TRUE(events.back().json["data"].get<std::string>().starts_with("rename ")) << events.back().text;
  EXPECT_FALSE(std::filesystem::exists(partialPathOf(output)));
  EXPECT_TRUE(std::filesystem::is_directory(output + "/inside")) << "what stood there is untouched";
}

}  // namespace
}  // namespace kelvo::media
