// The desktop's join over the shapes in which real sites serve a video (the
// corpus shared with the service's tests): each ends in a playable file with
// both streams and the right length, or in one fail event naming the cause and
// no file under the download's name.
#include <gtest/gtest.h>

#include "media/compose_job.h"
#include "media/partial_output.h"
#include "media_support.h"
#include "support/source_corpus.h"

namespace kelvo::media {
namespace {

using kelvo::testing::corpusRows;
using kelvo::testing::CorpusServer;

TEST(SourceShapes, EachGivesAPlayableFileOrOneFailNamingTheCause) {
  CorpusServer server;
  int counter = 0;
  for (const auto& row : corpusRows()) {
    const std::string id = "5" + std::to_string(::getpid()) + std::to_string(++counter);
    ComposeSettings settings{"3", "copy", "copy"};
    // Short enough for the stalled rows; longer than FFmpeg's reconnect attempts (about 4 s) on
    // an input cut off, so those end by what FFmpeg says, and than its start on a busy machine.
    settings.readTimeoutSeconds = 10;
    const ComposeRequest request{"/usr/bin/ffmpeg",
                                 id,
                                 "720p",
                                 server.url(row.video),
                                 row.audio.empty() ? "" : server.url(row.audio),
                                 "",
                                 mediatest::downloadDir(),
                                 settings,
                                 row.streams};
    mediatest::EventLog events;
    composeVideo(request);  // returns once FFmpeg has ended
    const auto finals = mediatest::finals(events.untilFinal());
    ASSERT_EQ(finals.size(), 1u) << row.name;
    const std::string output = composeOutputPath(mediatest::downloadDir(), id, "720p");
    const std::string data = finals.front().json["data"];
    if (row.failureNaming.empty()) {
      ASSERT_EQ(finals.front().method(), "success") << row.name << ": " << data;
      EXPECT_EQ(data, output) << row.name;
      const auto info = mediatest::probeStreams(output);
      EXPECT_EQ(info.video, 1) << row.name;
      EXPECT_EQ(info.audio, 1) << row.name;
      EXPECT_NEAR(info.duration, kelvo::testing::kCorpusSeconds, 0.5) << row.name;
      if (row.height > 0) {
        EXPECT_EQ(info.height, row.height) << row.name;
      }
    } else {
      EXPECT_EQ(finals.front().method(), "fail") << row.name << ": " << data;
      EXPECT_NE(data.find(row.failureNaming), std::string::npos) << row.name << ": " << data;
      EXPECT_FALSE(std::filesystem::exists(output)) << row.name;
    }
    EXPECT_FALSE(std::filesystem::exists(partialPathOf(output))) << row.name;
  }
}

}  // namespace
}  // namespace kelvo::media
