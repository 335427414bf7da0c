// The service's merge over the shapes in which real sites serve a video (the
// corpus shared with the desktop's tests): each job ends in one success frame
// whose file plays with both streams and the right length, or in one error
// frame naming the cause, and the files folder holds finished files only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/merge/finished_files.h"
#include "service/merge/merge_routes.h"
#include "service/merge/merge_service.h"
#include "service/parse/merge_params.h"
#include "service/parse/parse_operation.h"
#include "service/parse/parse_routes.h"
#include "service/store/open_store.h"
#include "service/support/fixture_media.h"
#include "service/support/test_database.h"
#include "support/source_corpus.h"
#include "util/text.h"

namespace kelvo::servicetest {
namespace {

using service::parse::parseAnswer;

using service::merge::mergeAnswer;

using service::merge::FinishedFiles;
using service::merge::FinishedFilesSettings;
using service::merge::MergeCallbacks;
using service::merge::MergeRequest;
using service::merge::MergeService;
using service::merge::MergeSettings;
using Json = nlohmann::json;

// The final frames (success or error) by quality key.
class FinalFrames {
 public:
  MergeCallbacks callbacks() {
    return MergeCallbacks{[this](service::CustomerId, const std::string& text) {
                            const Json frame = Json::parse(text);
                            if (frame["method"] == "PREPARE_DOWNLOAD_PROGRESS") return;
                            std::lock_guard lock(mutex_);
                            byKey_[frame["key"].get<std::string>()].push_back(frame);
                            ++count_;
                            changed_.notify_all();
                          },
                          {}};
  }
  // The patience only keeps a broken build from hanging.
  std::map<std::string, std::vector<Json>> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(3), [&] { return count_ >= count; });
    return byKey_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Json>> byKey_;
  std::size_t count_ = 0;
};

TEST(SourceShapes, EachMergeGivesAPlayableFileOrOneErrorNamingTheCause) {
  kelvo::testing::CorpusServer server;
  kelvo::testing::TempDir dir;
  const service::parse::LinkSigner signer("source shapes key");
  FinishedFiles files(FinishedFilesSettings{dir / "files", std::chrono::hours(24), 0});
  kelvo::testing::TestDatabase database;
  const auto store = service::store::openStore(database.url());
  FinalFrames finals;
  MergeSettings settings;
  settings.ffmpegPath = systemFfmpeg();
  settings.filesBase = "http://svc.test/files";
  settings.workers = 4;
  // Short enough for the stalled rows; longer than FFmpeg's reconnect attempts (about 4 s) on an
  // input cut off, so those end by what FFmpeg says, and than its start on a busy machine.
  settings.stallLimit = std::chrono::seconds(10);
  MergeService merges(settings, signer, files, *store, finals.callbacks());

  const auto rows = kelvo::testing::corpusRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The audio link of a single input is empty, as the parse signs it.
    const service::parse::MergeParams streams{server.url(rows[i].video),
                                              rows[i].audio.empty() ? "" : server.url(rows[i].audio), "",
                                              rows[i].streams};
    const std::string link = service::parse::mergeLinkText(
        "http://svc.test", streams, signer.scoped({2, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600}));
    ASSERT_EQ(mergeAnswer(merges.request(MergeRequest{2, "42", "row" + std::to_string(i), link.substr(link.rfind("params=") + 7)}), "en"),
              "SUCCESS")
        << rows[i].name;
  }
  const auto byKey = finals.await(rows.size());

  std::size_t published = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto found = byKey.find("row" + std::to_string(i));
    ASSERT_TRUE(found != byKey.end()) << row.name;
    ASSERT_EQ(found->second.size(), 1u) << row.name;
    const Json& frame = found->second.front();
    const std::string result = frame["result"];
    if (row.failureNaming.empty()) {
      ASSERT_EQ(frame["method"], "PREPARE_DOWNLOAD_SUCCESS") << row.name << ": " << result;
      const std::string address = Json::parse(result)["data"];
      const std::string name = address.substr(address.rfind('/') + 1);
      ASSERT_TRUE(files.contains(name)) << row.name;
      const auto info = mediatest::probeStreams((dir / "files" / name).string());
      EXPECT_EQ(info.video, 1) << row.name;
      EXPECT_EQ(info.audio, 1) << row.name;
      EXPECT_NEAR(info.duration, kelvo::testing::kCorpusSeconds, 0.5) << row.name;
      if (row.height > 0) {
        EXPECT_EQ(info.height, row.height) << row.name;
      }
      ++published;
    } else {
      EXPECT_EQ(frame["method"], "PREPARE_DOWNLOAD_ERROR") << row.name << ": " << result;
      EXPECT_NE(result.find(row.failureNaming), std::string::npos) << row.name << ": " << result;
    }
  }
  // Nothing half-written is left, under a served name or any other.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "files")) {
    EXPECT_TRUE(service::merge::isFinishedFileName(entry.path().filename().string())) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, published);
}

// What a user of a site serving one DASH manifest with two heights does: the
// parse (the real yt-dlp and FFmpeg) lists a row per height, tallest first, and
// each row merges into a file of that height with both streams.
TEST(SourceShapes, EachRenditionOfASegmentedDashManifestIsARowThatMergesAtItsHeight) {
  kelvo::testing::CorpusServer server;
  kelvo::testing::TempDir dir;
  const service::parse::LinkSigner signer("source shapes key");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const service::parse::LinkSigner scoped = signer.scoped({2, now.count() + 3600});
  const std::string tools = std::string(util::trimmed(mediatest::runCommand("command -v yt-dlp")));
  const std::string ffmpeg = systemFfmpeg();
  const service::parse::ParseOperation parse(
      service::parse::ParseSettings{tools, "http://svc.test", media::kProbeTimeLimit, ffmpeg}, scoped);
  const auto answer = parseAnswer(parse.parse(server.url("/ranged/dash-ladder/manifest.mpd")), "en");
  ASSERT_EQ(answer.state, 0) << answer.message.dump();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [key, link] : answer.message["video"].items()) rows.emplace_back(key, link.get<std::string>());
  ASSERT_EQ(rows.size(), 2u) << answer.message.dump();
  EXPECT_EQ(rows[0].first, "240p");
  EXPECT_EQ(rows[1].first, "120p");

  FinishedFiles files(FinishedFilesSettings{dir / "files", std::chrono::hours(24), 0});
  kelvo::testing::TestDatabase database;
  const auto store = service::store::openStore(database.url());
  FinalFrames finals;
  MergeSettings settings;
  settings.ffmpegPath = ffmpeg;
  settings.filesBase = "http://svc.test/files";
  settings.workers = 2;
  MergeService merges(settings, signer, files, *store, finals.callbacks());
  for (const auto& [key, link] : rows) {
    ASSERT_EQ(mergeAnswer(merges.request(MergeRequest{2, "43", key, link.substr(link.rfind("params=") + 7)}), "en"), "SUCCESS") << key;
  }
  const auto byKey = finals.await(rows.size());
  for (const auto& [key, link] : rows) {
    const auto found = byKey.find(key);
    ASSERT_TRUE(found != byKey.end()) << key;
    ASSERT_EQ(found->second.size(), 1u) << key;
    const std::string result = found->second.front()["result"];
    ASSERT_EQ(found->second.front()["method"], "PREPARE_DOWNLOAD_SUCCESS") << key << ": " << result;
    const std::string address = Json::parse(result)["data"];
    const auto info = mediatest::probeStreams((dir / "files" / address.substr(address.rfind('/') + 1)).string());
    EXPECT_EQ(info.video, 1) << key;
    EXPECT_EQ(info.audio, 1) << key;
    EXPECT_EQ(std::to_string(info.height) + "p", key);
    EXPECT_NEAR(info.duration, kelvo::testing::kCorpusSeconds, 0.5) << key;
  }
}

}  // namespace
}  // namespace kelvo::servicetest
