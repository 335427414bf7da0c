// The road of one download through the real program running headless: the
// bound methods over the bridge, FFmpeg from the tool directory, the events on
// the page's event stream, and the saved file played back through its local link.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "media_support.h"
#include "range_server.h"
#include "support/processes.h"
#include "support/running_program.h"
#include "support/source_corpus.h"
#include "support/sse_reader.h"

namespace kelvo::media {
namespace {

using kelvo::testing::RunningProgram;
using nlohmann::json;

std::string callBody(const std::string& method, const json& args) {
  return json{{"method", method}, {"args", args}}.dump();
}

json resultOf(const httplib::Result& reply) {
  if (!reply || reply->status != 200) return "no answer";
  return json::parse(reply->body)["result"];
}

// Reads the page's event stream on a thread of its own.
class PageEvents {
 public:
  explicit PageEvents(const RunningProgram& program) : program_(program) {
    reader_ = std::thread([this] {
      httplib::Client stream("127.0.0.1", program_.port());
      stream.set_read_timeout(120, 0);
      stream.Get("/bridge/events", program_.sessionHeaders(), [this](const char* data, std::size_t length) {
        std::lock_guard lock(mutex_);
        parser_.feed(data, length);
        changed_.notify_all();
        return !stop_;
      });
    });
  }
  ~PageEvents() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // A last event wakes the reader so it can see the stop.
    program_.call(callBody("DownloadFile", {"stop", "http://127.0.0.1:1/", "x"}));
    reader_.join();
  }

  // The payloads of one job until its final one, or what came before `patience` ran out.
  std::vector<json> jobUntilFinal(const std::string& jobId, std::chrono::seconds patience = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    std::vector<json> payloads;
    changed_.wait_for(lock, patience, [&] {
      payloads.clear();
      for (const auto& [event, data] : parser_.messages()) {
        if (event != "DOWNLOAD_EVENT") continue;
        const json payload = json::parse(json::parse(data).at(0).get<std::string>());
        if (payload["jobId"] == jobId) payloads.push_back(payload);
      }
      return !payloads.empty() && payloads.back()["method"] != "progress";
    });
    return payloads;
  }

 private:
  const RunningProgram& program_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  kelvo::testing::SseParser parser_;
  bool stop_ = false;
};

TEST(Program, ProbesMergesReportsAndPlaysBackTheSavedFile) {
  mediatest::FixtureServer server;
  server.serve("video.mp4", mediatest::fixtures().mp4);
  server.serve("audio.m4a", mediatest::fixtures().m4a);
  const std::string probeJson = R"({"id":"abc","title":"fixture"})";

  RunningProgram program({}, [&](const kelvo::testing::TempDir& dir) {
    // Tools already in the tool folder ($XDG_RUNTIME_DIR/kelvo) are used as they are.
    const auto tools = dir.path() / "kelvo";
    std::filesystem::create_directory(tools);
    ::chmod(tools.c_str(), 0700);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
    mediatest::writeFile((tools / "ytdlp").string(),
                         "#!/bin/bash\necho 'WARNING: fake'\necho '" + probeJson + "'\n", 0755);
  });

  EXPECT_EQ(resultOf(program.call(callBody("ParseYoutuVideo", {"https://www.youtube.com/watch?v=abc"}))),
            "WARNING: fake\n" + probeJson + "\n");

  PageEvents events(program);
  // Until a marker job's event arrives, the stream may not be subscribed yet.
  for (int attempt = 0;; ++attempt) {
    const std::string marker = "marker" + std::to_string(attempt);
    EXPECT_EQ(resultOf(program.call(callBody("DownloadFile", {marker, server.url("/missing"), "k"}))), "success");
    const auto seen = events.jobUntilFinal(marker, std::chrono::seconds(1));
    if (!seen.empty()) {
      EXPECT_EQ(seen.back()["data"], "HTTP 404");
      break;
    }
    ASSERT_LT(attempt, 100);
  }

  const std::string jobId = "123456789012345678";
  EXPECT_EQ(resultOf(program.call(callBody("MergeVideo", {jobId, "1080p", server.url("/files/video.mp4"),
                                                          server.url("/files/audio.m4a"), "https://www.youtube.com/"}))),
            "success");
  const auto payloads = events.jobUntilFinal(jobId);
  ASSERT_GE(payloads.size(), 2u);
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) EXPECT_EQ(payloads[i]["method"], "progress");
  ASSERT_EQ(payloads.back()["method"], "success") << payloads.back().dump();
  const std::string saved = payloads.back()["data"];
  EXPECT_EQ(saved, (program.dir().path() / "Downloads" / (jobId + "_1080p.mp4")).string());

  const auto info = mediatest::probeStreams(saved);
  EXPECT_EQ(info.video, 1);
  EXPECT_EQ(info.audio, 1);

  const std::string link = "/" + util::base64Encode(saved) + ".file";
  const auto whole = program.client()->Get(link);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, mediatest::readFile(saved));
  const auto range = program.client()->Get(link, {{"Range", "bytes=0-7"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, whole->body.substr(0, 8));
  const auto stranger = program.client(false)->Get(link);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);  // play links need the session like the bridge

  // One rendition of a DASH manifest of two heights, as a merge link in local mode names it.
  const kelvo::testing::CorpusServer corpus;
  const std::string manifest = corpus.url("/ranged/dash-ladder/manifest.mpd");
  const std::string shorter = "223456789012345678";
  EXPECT_EQ(resultOf(program.call(callBody("MergeStreams", {shorter, "120p", manifest, "", "", "1", "2"}))), "success");
  const auto joined = events.jobUntilFinal(shorter);
  ASSERT_FALSE(joined.empty());
  ASSERT_EQ(joined.back()["method"], "success") << joined.back().dump();
  const auto rendition = mediatest::probeStreams(joined.back()["data"]);
  EXPECT_EQ(rendition.video, 1);
  EXPECT_EQ(rendition.audio, 1);
  EXPECT_EQ(rendition.height, 120);
  EXPECT_NEAR(rendition.duration, kelvo::testing::kCorpusSeconds, 0.5);
  // A choice that is not a number never reaches FFmpeg: the job's one event says so.
  const std::string forged = "323456789012345678";
  EXPECT_EQ(resultOf(program.call(callBody("MergeStreams", {forged, "120p", manifest, "", "", "1", "0 -i /etc/passwd"}))),
            "success");
  const auto refused = events.jobUntilFinal(forged);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused.back()["method"], "fail");
  EXPECT_EQ(refused.back()["data"], "refused: the chosen streams are not valid");
}

TEST(Program, AKilledRunLeavesNoFileUnderTheFinalNameAndTheNextStartRemovesWhatItLeft) {
  mediatest::FixtureServer server;
  server.serve("video.mp4", mediatest::fixtures().mp4);
  server.serve("audio.m4a", mediatest::fixtures().m4a);
  const auto withFfmpeg = [](const kelvo::testing::TempDir& dir) {
    const auto tools = dir.path() / "kelvo";
    std::filesystem::create_directory(tools);
    ::chmod(tools.c_str(), 0700);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
  };
  RunningProgram first({}, withFfmpeg);
  // FFmpeg reads the sources itself, so that its own file is what the kill leaves.
  first.call(callBody("SetConfig", {"fetch_inputs_first", "0"}));
  const auto downloads = first.dir().path() / "Downloads";
  const std::string jobId = "987654321098765432";
  const std::string output = (downloads / (jobId + "_1080p.mp4")).string();
  const std::string partial = output + ".kelvo-part";
  // The video's source sends part of the file and then holds the connection.
  EXPECT_EQ(resultOf(first.call(callBody("MergeVideo", {jobId, "1080p", server.url("/stallfile/video.mp4"),
                                                        server.url("/files/audio.m4a"), ""}))),
            "success");
  for (int i = 0; i < 1200 && !std::filesystem::exists(partial); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(partial)) << "FFmpeg writes beside the final name";
  first.killNow();
  // The FFmpeg of the killed program is an orphan now; end it as the machine's shutdown would.
  for (const pid_t ffmpeg : kelvo::testing::processesNaming(partial)) ::kill(ffmpeg, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(output)) << "nothing looks like a finished download";
  EXPECT_TRUE(std::filesystem::exists(partial));
  mediatest::writeFile((downloads / "holiday.mp4.part").string(), "a browser's download, not ours");

  // The next start, on the same download folder.
  RunningProgram second({{"HOME", first.dir().path().string()}}, withFfmpeg);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(output));
  EXPECT_TRUE(std::filesystem::exists(downloads / "holiday.mp4.part"));
}

TEST(Program, AProgramKilledWhileFetchingAJoinsInputsIsFollowedByAStartThatFetchesOnlyTheRest) {
  kelvo::testing::TempDir media;
  // Large enough that much of it is on disk when the program dies (what a
  // connection holds in memory is lost with it).
  const std::string videoFile = (media / "video.mp4").string();
  mediatest::runCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=duration=3:size=640x360:rate=25 "
                        "-c:v libx264 -preset ultrafast -qp 5 -pix_fmt yuv420p -movflags +faststart " +
                        mediatest::quoted(videoFile) + " 2>&1");
  const std::string video = mediatest::readFile(videoFile);
  const std::string audio = mediatest::readFile(mediatest::fixtures().m4a);
  ASSERT_GT(video.size(), 1'000'000u);
  mediatest::RangeServer videoServer(video, "\"v1\"");
  mediatest::RangeServer audioServer(audio, "\"a1\"");
  videoServer.stallAt(static_cast<std::int64_t>(video.size() * 3 / 5));
  const auto withFfmpeg = [](const kelvo::testing::TempDir& dir) {
    const auto tools = dir.path() / "kelvo";
    std::filesystem::create_directory(tools);
    ::chmod(tools.c_str(), 0700);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
  };
  const std::string jobId = "876543210987654321";
  const json merge = {jobId, "1080p", videoServer.url(), audioServer.url(), ""};
  RunningProgram first({}, withFfmpeg);
  const auto downloads = first.dir().path() / "Downloads";
  const std::string output = (downloads / (jobId + "_1080p.mp4")).string();
  const std::string videoInput = output + ".tmp.video";
  const std::string audioInput = output + ".tmp.audio";
  EXPECT_EQ(resultOf(first.call(callBody("MergeVideo", merge))), "success");
  for (int i = 0; i < 1200 && videoServer.stalled() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(videoServer.stalled(), 0);
  const auto sizeOf = [](const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? std::int64_t{-1} : static_cast<std::int64_t>(size);
  };
  for (int i = 0; i < 1200 && sizeOf(videoInput) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  first.killNow();
  const std::int64_t videoKept = sizeOf(videoInput);
  const std::int64_t audioKept = sizeOf(audioInput);
  ASSERT_GT(videoKept, 0);
  ASSERT_LT(videoKept, static_cast<std::int64_t>(video.size()));
  EXPECT_FALSE(std::filesystem::exists(output));

  // The next start keeps what the inputs hold; the same job asked again goes on from it.
  RunningProgram second({{"HOME", first.dir().path().string()}}, withFfmpeg);
  EXPECT_EQ(sizeOf(videoInput), videoKept);
  EXPECT_TRUE(std::filesystem::exists(videoInput + ".resume"));
  videoServer.releaseStalls();
  videoServer.resetCount();
  audioServer.resetCount();
  PageEvents events(second);
  const mediatest::FixtureServer missing;
  // Until a marker job's event arrives, the stream may not be subscribed yet.
  for (int attempt = 0;; ++attempt) {
    const std::string marker = "marker" + std::to_string(attempt);
    EXPECT_EQ(resultOf(second.call(callBody("DownloadFile", {marker, missing.url("/missing"), "k"}))), "success");
    if (!events.jobUntilFinal(marker, std::chrono::seconds(1)).empty()) break;
    ASSERT_LT(attempt, 100);
  }
  EXPECT_EQ(resultOf(second.call(callBody("MergeVideo", merge))), "success");
  const auto payloads = events.jobUntilFinal(jobId);
  ASSERT_FALSE(payloads.empty());
  ASSERT_EQ(payloads.back()["method"], "success") << payloads.back().dump();
  EXPECT_EQ(videoServer.bytesServed(), static_cast<std::int64_t>(video.size()) - videoKept);
  EXPECT_EQ(audioServer.bytesServed(), static_cast<std::int64_t>(audio.size()) - std::max<std::int64_t>(audioKept, 0));
  const auto info = mediatest::probeStreams(output);
  EXPECT_EQ(info.video, 1);
  EXPECT_EQ(info.audio, 1);
  EXPECT_FALSE(std::filesystem::exists(videoInput));
  EXPECT_FALSE(std::filesystem::exists(videoInput + ".resume"));
}

}  // namespace
}  // namespace kelvo::media
