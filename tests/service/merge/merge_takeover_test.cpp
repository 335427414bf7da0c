// Merges through the real kelvo-service: the History record of a merge's job
// moves with it, and a merge outlives the instance that took it: two processes on
// one PostgreSQL database and one shared files folder; the instance running a
// merge is killed with SIGKILL in the middle, and the other one runs the job
// from the start, sends its one success frame to the page's socket.io client,
// and serves the file, as does any later instance.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/merge/finished_files.h"
#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/support/fixture_media.h"
#include "service/support/gated_source.h"
#include "service/support/kept_link_key.h"
#include "service/support/notify_harness.h"
#include "service/support/program_output.h"
#include "service/support/service_instance.h"
#include "service/support/test_database.h"

namespace kelvo::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kUid = "123456789012345678";


// What each instance here runs with: its own data folder, the finished files
// in the folder all of them share, one worker, and the sources on this machine
// within reach.
std::vector<std::string> mergeSettings(const TempDir& dir, const TempDir& shared) {
  return {"--data-dir", (dir / "data").string(), "--files-dir", (shared / "files").string(), "--ffmpeg",
          servicetest::systemFfmpeg(), "--merge-workers", "1", "--allow-loopback-destinations",
          // Short, so the takeover comes soon; nothing below depends on how soon.
          "--merge-lease-ms", "1500", "--merge-renew-ms", "250", "--merge-poll-ms", "200"};
}

// The merge request the page sends for a link the service signed.
std::string mergeTarget(const service::parse::MergeParams& streams, const service::parse::LinkSigner& signer,
                        const std::string& jobId, const std::string& quality) {
  const std::string link = service::parse::mergeLinkText("http://any.test", streams, signer);
  return link.substr(link.find("/video_merge?")) + "&mode=WEBSOCKET&jobId=" + jobId + "&quality=" + quality;
}

// Frames the watcher prints, until one matches; all of them so far.
std::vector<Json> framesUntil(NodeClients& watcher, const std::string& method, const std::string& key) {
  std::vector<Json> frames;
  while (const auto line = watcher.nextLine()) {
    if (line->contains("error")) ADD_FAILURE() << line->dump();
    if (!line->contains("frame")) continue;
    frames.push_back(Json::parse((*line)["frame"].get<std::string>()));
    if (frames.back()["method"] == method && frames.back()["key"] == key) return frames;
  }
  ADD_FAILURE() << "no " << method << " frame for " << key << "; node said: " << watcher.errors();
  return frames;
}

int recordCount(Instance& on, const std::string& token, const std::string& status) {
  const Reply page = on.post("/client/customer/job/page",
                             {{"status", status}, {"serviceCode", "VIDEO_DOWNLOAD"}, {"pageNo", "1"}, {"pageSize", "20"}},
                             token);
  EXPECT_EQ(page.state(), 0) << page.body;
  return page.state() == 0 ? page.message()["count"].get<int>() : -1;
}

TEST(MergeHistory, ARecordFollowsItsMergeAndAMergeWithoutOneChangesNothing) {
  TestDatabase database;  // one instance on SQLite, as one person's machine runs it
  const service::parse::LinkSigner signer = keptLinkSigner(database.url());
  servicetest::GatedSource source;
  source.serve("v.mp4", servicetest::fixtureRoot() / "dash/ffmpeg-stream0.mp4");
  source.serve("a.mp4", servicetest::fixtureRoot() / "dash/ffmpeg-stream2.mp4");
  TempDir shared, dir;
  Instance one(database.url(), dir, mergeSettings(dir, shared));
  const std::string token = one.signUp("history@example.com");
  const service::parse::LinkSigner mine = one.signerFor(token, signer);
  const std::string done = "111111111111111111", broken = "222222222222222222", unknown = "333333333333333333";
  for (const std::string& uid : {done, broken}) {
    const Reply parsed = one.post("/client/parse/video/native/sync",
                                  {{"jobId", uid}, {"url", "http://127.0.0.1/" + uid}, {"data", R"({"title":"T"})"}},
                                  token);
    ASSERT_EQ(parsed.state(), 0) << parsed.body;
  }
  EXPECT_EQ(recordCount(one, token, "2"), 2);
  NodeClients watcher(Json{{"clients", Json::array({Json{{"url", one.origin()}, {"token", token}}})}});
  const auto ready = watcher.nextLine();
  ASSERT_TRUE(ready && ready->value("ready", false)) << (ready ? ready->dump() : watcher.errors());

  const service::parse::MergeParams held{source.url("/gated/v.mp4"), source.url("/open/a.mp4"), ""};
  ASSERT_EQ(one.get(mergeTarget(held, mine, done, "240p"), token).body, "SUCCESS");
  ASSERT_TRUE(source.awaitRequests("gated/v.mp4", 1));
  EXPECT_EQ(recordCount(one, token, "1"), 1) << "running";
  EXPECT_EQ(recordCount(one, token, "2"), 1) << "the page lists only the other one now";
  source.openGate();
  framesUntil(watcher, "PREPARE_DOWNLOAD_SUCCESS", "240p");
  EXPECT_EQ(recordCount(one, token, "2"), 2);

  const service::parse::MergeParams gone{source.url("/gone"), source.url("/open/a.mp4"), ""};
  ASSERT_EQ(one.get(mergeTarget(gone, mine, broken, "240p"), token).body, "SUCCESS");
  framesUntil(watcher, "PREPARE_DOWNLOAD_ERROR", "240p");
  EXPECT_EQ(recordCount(one, token, "2"), 2) << "a failed join leaves its record listed";
  EXPECT_EQ(recordCount(one, token, "3"), 0);

  const service::parse::MergeParams good{source.url("/open/v.mp4"), source.url("/open/a.mp4"), ""};
  ASSERT_EQ(one.get(mergeTarget(good, mine, unknown, "120p"), token).body, "SUCCESS");
  framesUntil(watcher, "PREPARE_DOWNLOAD_SUCCESS", "120p");
  EXPECT_EQ(recordCount(one, token, "2"), 2);
  EXPECT_EQ(recordCount(one, token, "1"), 0);
  EXPECT_EQ(recordCount(one, token, ""), 2) << "no record made for a merge without one";
}

TEST(MergeTakeover, AMergeWhoseInstanceIsKilledFinishesOnTheOtherWithOneSuccess) {
  const auto database = TestDatabase::make(Backend::Postgres);
  KELVO_NEEDS(database, postgresSkipReason());
  // The key every instance signs with; the first to keep one in the store decides it.
  const service::parse::LinkSigner signer = keptLinkSigner(database->url());

  servicetest::GatedSource source;
  source.serve("v.mp4", servicetest::fixtureRoot() / "dash/ffmpeg-stream0.mp4");
  source.serve("a.mp4", servicetest::fixtureRoot() / "dash/ffmpeg-stream2.mp4");
  TempDir shared, dirA, dirB, dirC;
  auto a = std::make_unique<Instance>(database->url(), dirA, mergeSettings(dirA, shared));
  Instance b(database->url(), dirB, mergeSettings(dirB, shared));

  const std::string token = a->signUp("takeover@example.com");
  const service::parse::LinkSigner mine = a->signerFor(token, signer);
  const Reply parsed = a->post("/client/parse/video/native/sync",
                               {{"jobId", kUid}, {"url", "http://127.0.0.1/watch"}, {"data", R"({"title":"T"})"}}, token);
  ASSERT_EQ(parsed.state(), 0) << parsed.body;

  const service::parse::MergeParams held{source.url("/gated/v.mp4"), source.url("/open/a.mp4"), ""};
  const Reply asked = a->get(mergeTarget(held, mine, kUid, "240p"), token);
  ASSERT_EQ(asked.body, "SUCCESS");
  ASSERT_TRUE(source.awaitRequests("gated/v.mp4", 1)) << "A's FFmpeg never asked for the video";

  // Under way: the record is out of the page's list (status 2) and in the running one.
  EXPECT_EQ(recordCount(b, token, "1"), 1);
  EXPECT_EQ(recordCount(b, token, "2"), 0);

  NodeClients watcher(Json{{"clients", Json::array({Json{{"url", b.origin()}, {"token", token}}})}});
  const auto ready = watcher.nextLine();
  ASSERT_TRUE(ready && ready->value("ready", false)) << (ready ? ready->dump() : watcher.errors());

  a->output().killNow();
  a.reset();
  // What A was writing is there under a partial name only: nothing half-made is served.
  for (const auto& entry : std::filesystem::directory_iterator(shared / "files")) {
    EXPECT_FALSE(service::merge::isFinishedFileName(entry.path().filename().string())) << entry.path();
  }
  source.openGate();

  auto frames = framesUntil(watcher, "PREPARE_DOWNLOAD_SUCCESS", "240p");
  ASSERT_FALSE(frames.empty()) << "B said: " << b.output().text();
  const std::string address = Json::parse(frames.back()["result"].get<std::string>())["data"];
  ASSERT_TRUE(address.starts_with(b.origin() + "/files/")) << address;
  const std::string name = address.substr(address.rfind('/') + 1);

  // A job with no History record, failing: its error frame comes after
  // anything B still had to send about the first job.
  const service::parse::MergeParams gone{source.url("/gone"), source.url("/open/a.mp4"), ""};
  ASSERT_EQ(b.get(mergeTarget(gone, mine, "900000000000000001", "marker"), token).body, "SUCCESS");
  const auto later = framesUntil(watcher, "PREPARE_DOWNLOAD_ERROR", "marker");
  frames.insert(frames.end(), later.begin(), later.end());
  std::map<std::string, int> finals;
  for (const Json& frame : frames) {
    if (frame["method"] != "PREPARE_DOWNLOAD_PROGRESS") ++finals[frame["key"].get<std::string>() + " " +
                                                                  frame["method"].get<std::string>()];
    EXPECT_TRUE(frame["jobId"] == kUid || frame["key"] == "marker") << frame.dump();
  }
  EXPECT_EQ(finals, (std::map<std::string, int>{{"240p PREPARE_DOWNLOAD_SUCCESS", 1},
                                                {"marker PREPARE_DOWNLOAD_ERROR", 1}}));
  EXPECT_EQ(database->number("SELECT attempts FROM merge_jobs WHERE quality = '240p'"), 2) << "run again from the start";

  // The file from the shared folder, on B and on an instance started after it was made.
  Instance c(database->url(), dirC, mergeSettings(dirC, shared));
  const Reply onB = b.get("/files/" + name);
  const Reply onC = c.get("/files/" + name);
  ASSERT_EQ(onB.status, 200);
  ASSERT_EQ(onC.status, 200);
  EXPECT_EQ(onB.body, onC.body);
  mediatest::writeFile((dirC / "fetched.mp4").string(), onC.body);
  const auto streams = mediatest::probeStreams((dirC / "fetched.mp4").string());
  EXPECT_EQ(streams.video, 1);
  EXPECT_EQ(streams.audio, 1);

  // The History record ends as done; the marker, without a record, changed none.
  EXPECT_EQ(recordCount(c, token, "2"), 1);
  EXPECT_EQ(recordCount(c, token, "1"), 0);
  EXPECT_EQ(recordCount(c, token, "3"), 0);
}

}  // namespace
}  // namespace kelvo::testing
