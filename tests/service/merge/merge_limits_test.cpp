// The bounds of a merge: its run time (an endless live stream) and how many
// one customer may have at once. A merge that meets a bound ends with one
// error frame that says which.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/merge/finished_files.h"
#include "service/merge/merge_routes.h"
#include "service/merge/merge_service.h"
#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/store/open_store.h"
#include "service/support/fixture_media.h"
#include "service/support/test_database.h"

namespace kelvo::servicetest {
namespace {

using service::merge::mergeAnswer;

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A live HLS playlist that never ends: every second one more segment of a
// stream made here, and no end mark, so a reader waits for more.
class EndlessStream {
 public:
  // The window of three names stops sliding at segment 37 (40 - 3), so the list stays within the
  // numbers asked of FFmpeg however late a reader comes. A test that needs the stream to move on
  // must finish well before that.
  static constexpr long kSegments = 40;

  // started_ is set before the body runs, so the time FFmpeg takes to encode counts as elapsed and
  // the first list a reader gets may already start past segment 0.
  EndlessStream() : started_(std::chrono::steady_clock::now()) {
    runCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=duration=" + std::to_string(kSegments) +
               ":size=160x120:rate=25 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f hls -hls_time 1 "
               "-hls_playlist_type vod -hls_segment_filename " + quoted((dir_ / "s%03d.ts").string()) + " " +
               quoted((dir_ / "all.m3u8").string()) + " 2>&1");
    server_.set_mount_point("/", dir_.path().string());
    server_.Get("/live.m3u8", [this](const httplib::Request&, httplib::Response& r) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
      // The list slides with the clock, not with the number of requests. After 5 seconds it names
      // s005, s006 and s007 under media sequence 5; after 60 seconds min(60, 37) keeps it at s037
      // to s039. The sequence number has to move with the first name, since a reader uses it to
      // tell new segments from ones it has seen.
      const long first = std::min<long>(elapsed.count(), kSegments - 3);
      std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                         std::to_string(first) + "\n";
      for (long i = first; i < first + 3; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%03ld.ts", i);
        list += "#EXTINF:1.0,\n" + std::string(name) + "\n";
      }
      r.set_content(list, "application/vnd.apple.mpegurl");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. Waiting for
    // is_running lets url() be used as soon as the constructor returns, and means stop() meets a
    // running server.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~EndlessStream() {
    // Stop comes before join: the thread ends only when the server stops listening, so joining
    // first would wait for ever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.m3u8"; }

 private:
  testing::TempDir dir_;
  httplib::Server server_;
  std::chrono::steady_clock::time_point started_;
  int port_ = 0;
  std::thread thread_;
};

class MergeLimits : public ::testing::Test {
 protected:
  // Fills in what each test would repeat and leaves the bounds to the caller. The callback uses
  // members of the fixture, so the service must be gone before the fixture is; a local in the test
  // body is.
  std::unique_ptr<service::merge::MergeService> start(service::merge::MergeSettings settings) {
    settings.ffmpegPath = systemFfmpeg();
    settings.filesBase = "http://svc.test/files";
    service::merge::MergeCallbacks callbacks;
    callbacks.publish = [this](service::CustomerId, const std::string& frame) {
      const auto json = Json::parse(frame);
      // Progress frames are dropped, as their number depends on FFmpeg's pace. Whatever else
      // arrives counts as a final frame.
      if (json["method"] == "PREPARE_DOWNLOAD_PROGRESS") return;
      std::lock_guard lock(mutex_);
      finals_.push_back(json);
      changed_.notify_all();
    };
    return std::make_unique<service::merge::MergeService>(settings, signer_, files_, *store_, callbacks);
  }
  // A merge link as a parse signs it for `customer`, for an hour.
  std::string params(service::CustomerId customer, const std::string& video) const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string link =
        service::parse::mergeLinkText("http://svc.test", {video, "", ""}, signer_.scoped({customer, now + 3600}));
    return link.substr(link.rfind("params=") + 7);
  }
  // Counts all finals since the fixture was made, not new ones. Running out of patience is no
  // failure here: the caller gets what has come so far and must check the size.
  std::vector<Json> awaitFinals(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 3min, [&] { return finals_.size() >= count; });
    return finals_;
  }

  FixtureSite site_;
  testing::TempDir dir_;
  service::parse::LinkSigner signer_{"merge limits key"};
  service::merge::FinishedFiles files_{service::merge::FinishedFilesSettings{dir_ / "files", std::chrono::hours(24), 0}};
  testing::TestDatabase database_;
  std::unique_ptr<service::store::Store> store_ = service::store::openStore(database_.url());
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> finals_;
};

TEST_F(MergeLimits, AnEndlessStreamEndsAtTheTimeLimitWithOneErrorAndAnotherMergeOfTheCustomerWaitsForIt) {
  EndlessStream live;
  service::merge::MergeSettings settings;
  // Two workers, so that the endless merge leaves one free for customer 8. What refuses customer
  // 7's second request is then the bound per customer and not a full house.
  settings.workers = 2;
  settings.timeLimit = 4s;
  settings.perCustomer = 1;
  auto merges = start(settings);
  ASSERT_EQ(mergeAnswer(merges->request({7, "100", "240p", params(7, live.url())}), "en"), "SUCCESS");
  // The customer's second merge is refused while the first runs; another customer's is not.
  const std::string second = mergeAnswer(merges->request({7, "101", "240p", params(7, site_.url("clip.mp4"))}), "en");
  EXPECT_NE(second, "SUCCESS");
  EXPECT_NE(second.find("being prepared already"), std::string::npos) << second;
  EXPECT_EQ(mergeAnswer(merges->request({8, "102", "240p", params(8, site_.url("clip.mp4"))}), "en"), "SUCCESS");

  // One error for job 100 and one success for job 102, in whichever order they end; the refused
  // job 101 adds none. Hence the search through both frames below rather than a fixed position.
  const auto finals = awaitFinals(2);
  ASSERT_EQ(finals.size(), 2u);
  std::size_t errors = 0;
  for (const Json& frame : finals) {
    if (frame["method"] != "PREPARE_DOWNLOAD_ERROR") continue;
    ++errors;
    EXPECT_NE(frame.dump().find("took longer to prepare than the service allows (4 seconds)"), std::string::npos) << frame.dump();
  }
  EXPECT_EQ(errors, 1u);
  std::this_thread::sleep_for(1s);  // nothing more may come after the end
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(finals_.size(), 2u);
  }
  // Ended, the first no longer counts against the customer.
  EXPECT_EQ(mergeAnswer(merges->request({7, "103", "240p", params(7, site_.url("clip.mp4"))}), "en"), "SUCCESS");
  // The third final since the start can only be job 103's, the one request accepted after the
  // first two ended.
  EXPECT_EQ(awaitFinals(3).back()["method"], "PREPARE_DOWNLOAD_SUCCESS");
}

}  // namespace
}  // namespace kelvo::servicetest
