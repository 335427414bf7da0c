// A customer cancels a merge the service runs for them: through the real
// kelvo-service on SQLite and on PostgreSQL, with the real FFmpeg joining
// streams from 127.0.0.1 that are held in the middle. The owner's cancel ends
// FFmpeg and everything it started, leaves no file and ends the job with one
// error frame; anyone else's is refused and the merge runs on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/support/fixture_media.h"
#include "service/support/gated_source.h"
#include "service/support/kept_link_key.h"
#include "service/support/notify_harness.h"
#include "service/support/service_instance.h"
#include "service/support/test_database.h"
#include "service/texts.h"
#include "support/processes.h"

namespace kelvo::testing {
namespace {

using Json = nlohmann::json;

// The parse in SetUp files Alice's history record under this id and the held merge names it as its
// jobId. That link is what lets records() see the merge and its cancel move the record's status.
constexpr const char* kUid = "123456789012345678";


class MergeCancel : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    database_ = TestDatabase::make(GetParam());
    // Stands before the first use of database_->url(), so a backend that cannot be had here ends
    // the test with its reason and nothing below runs.
    KELVO_NEEDS(database_, postgresSkipReason());
    // The signer comes from the same database the service is started on, so that links made by
    // target() carry a signature this service accepts.
    signer_ = std::make_unique<service::parse::LinkSigner>(keptLinkSigner(database_->url()));
    source_.serve("v.mp4", servicetest::fixtureRoot() / "dash/ffmpeg-stream0.mp4");
    source_.serve("a.mp4", servicetest::fixtureRoot() / "dash/ffmpeg-stream2.mp4");
    service_ = std::make_unique<Instance>(
        database_->url(), dir_,
        std::vector<std::string>{"--data-dir", (dir_ / "data").string(), "--files-dir", files().string(), "--ffmpeg",
                                 servicetest::systemFfmpeg(), "--merge-workers", "2", "--allow-loopback-destinations"});
    alice_ = service_->signUp("alice@example.com");
    bob_ = service_->signUp("bob@example.com");
    const Reply parsed = service_->post("/client/parse/video/native/sync",
                                        {{"jobId", kUid}, {"url", "http://127.0.0.1/watch"}, {"data", R"({"title":"T"})"}},
                                        alice_);
    ASSERT_EQ(parsed.state(), 0) << parsed.body;
    watcher_ = std::make_unique<NodeClients>(
        Json{{"clients", Json::array({Json{{"url", service_->origin()}, {"token", alice_}}})}});
    // The watcher must be connected before a test asks for a merge: a frame sent earlier could be
    // missed, and the tests count frames.
    const auto ready = watcher_->nextLine();
    ASSERT_TRUE(ready && ready->value("ready", false)) << (ready ? ready->dump() : watcher_->errors());
  }

  std::filesystem::path files() const { return dir_ / "files"; }

  // Alice's merge of the held video; answers once her FFmpeg runs.
  void startHeldMerge() {
    // Only the video goes through the gate. FFmpeg gets its sound from /open but cannot finish the
    // join before openGate(), so the merge stays under way for as long as a test needs.
    const service::parse::MergeParams held{heldVideo(), source_.url("/open/a.mp4"), ""};
    ASSERT_EQ(service_->get(target(held, kUid, "240p"), alice_).body, "SUCCESS");
    ASSERT_TRUE(source_.awaitRequests("gated/v.mp4", 1)) << "FFmpeg never asked for the video";
    // The merge's processes are found by the held video's URL. Seeing one here gives the later
    // check that none is left its meaning, since an empty answer would otherwise prove nothing.
    ASSERT_FALSE(processesNaming(heldVideo()).empty()) << "FFmpeg runs for the merge";
  }
  std::string heldVideo() const { return source_.url("/gated/v.mp4"); }

  std::string target(const service::parse::MergeParams& streams, const std::string& jobId, const std::string& quality) {
    const service::parse::LinkSigner mine = service_->signerFor(alice_, *signer_);
    const std::string link = service::parse::mergeLinkText("http://any.test", streams, mine);
    return link.substr(link.find("/video_merge?")) + "&mode=WEBSOCKET&jobId=" + jobId + "&quality=" + quality;
  }

  Reply cancel(const std::string& token, const std::string& jobId, const std::string& quality,
               const std::string& lang = "en") {
    return service_->post("/client/merge/cancel", {{"jobId", jobId}, {"quality", quality}, {"lang", lang}}, token);
  }

  // Alice's frames until one of `method` for `key`; all of them so far.
  std::vector<Json> framesUntil(const std::string& method, const std::string& key) {
    // Reads on from where the last call stopped, so a frame is handed out once. Lines without a
    // "frame" are skipped; the frame itself is JSON text inside the line's JSON and needs a second
    // parse. When the lines end first, the test is marked failed but the frames so far still come
    // back for the caller's checks.
    std::vector<Json> frames;
    while (const auto line = watcher_->nextLine()) {
      if (!line->contains("frame")) continue;
      frames.push_back(Json::parse((*line)["frame"].get<std::string>()));
      if (frames.back()["method"] == method && frames.back()["key"] == key) return frames;
    }
    ADD_FAILURE() << "no " << method << " frame for " << key << "; node said: " << watcher_->errors();
    return frames;
  }

  int records(const std::string& status) {
    const Reply page = service_->post(
        "/client/customer/job/page",
        {{"status", status}, {"serviceCode", "VIDEO_DOWNLOAD"}, {"pageNo", "1"}, {"pageSize", "20"}}, alice_);
    // A refused page gives -1, which no expected count equals, so it cannot pass for "no records".
    return page.state() == 0 ? page.message()["count"].get<int>() : -1;
  }

  // Members go in reverse order: the watcher and the service end before the directory, the source
  // and the database they work with.
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<service::parse::LinkSigner> signer_;
  servicetest::GatedSource source_;
  TempDir dir_;
  std::unique_ptr<Instance> service_;
  std::string alice_;
  std::string bob_;
  std::unique_ptr<NodeClients> watcher_;
};

// Whether `done` came true within a generous while; checked often.
template <class Check>
bool eventually(Check done) {
  // Up to 600 pauses of 100 ms, about a minute, plus the time of the checks. The condition is
  // asked once more at the end, so it must be one that stays true once reached.
  for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return done();
}

TEST_P(MergeCancel, TheOwnersCancelEndsFFmpegLeavesNoFileAndEndsTheJobOnce) {
  startHeldMerge();
  EXPECT_EQ(records("1"), 1) << "the record is under way";

  const Reply cancelled = cancel(alice_, kUid, "240p", "cn");
  ASSERT_EQ(cancelled.state(), 0) << cancelled.body;
  // Polled, since the cancel's answer may arrive before the last process is gone.
  EXPECT_TRUE(eventually([&] { return processesNaming(heldVideo()).empty(); }))
      << "FFmpeg still runs";
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(files()); })) << "its partial file stays";
  // Let the source go on: a FFmpeg still alive would now finish and be reported.
  source_.openGate();

  // A merge that fails at once marks where the frames about the cancelled one must have ended.
  const service::parse::MergeParams gone{source_.url("/gone"), source_.url("/open/a.mp4"), ""};
  ASSERT_EQ(service_->get(target(gone, "900000000000000001", "marker"), alice_).body, "SUCCESS");
  std::map<std::string, int> finals;
  for (const Json& frame : framesUntil("PREPARE_DOWNLOAD_ERROR", "marker")) {
    // Progress frames vary in number from run to run, so only the others are counted. A second
    // error for the cancelled merge would make its count 2, and a late success would add a key;
    // either breaks the comparison below.
    if (frame["method"] == "PREPARE_DOWNLOAD_PROGRESS") continue;
    ++finals[frame["key"].get<std::string>() + " " + frame["method"].get<std::string>()];
    if (frame["key"] == "240p") {
      // The text follows the language of the cancel request, "cn" here; the merge itself was asked
      // for without one.
      EXPECT_EQ(frame["result"], service::say(service::texts::mergeCancelled, "cn")) << frame.dump();
    }
  }
  EXPECT_EQ(finals, (std::map<std::string, int>{{"240p PREPARE_DOWNLOAD_ERROR", 1},
                                                {"marker PREPARE_DOWNLOAD_ERROR", 1}}));
  EXPECT_EQ(records("1"), 0) << "the record is no longer under way";
  EXPECT_EQ(records("2"), 1) << "and back in the list, to be tried again";

  // Ended, it cannot be cancelled again; nor can a job that never was.
  const std::string none = service::say(service::texts::noMergeToCancel, "en");
  // In turn: a merge already ended, a job id never used, a known job in a quality never asked for,
  // and empty values. All get the same refusal.
  for (const auto& [jobId, quality] : std::vector<std::pair<std::string, std::string>>{
           {kUid, "240p"}, {"999999999999999999", "240p"}, {kUid, "720p"}, {"", ""}}) {
    const Reply again = cancel(alice_, jobId, quality);
    EXPECT_EQ(again.state(), 1) << jobId << " " << quality;
    EXPECT_EQ(again.message(), none) << jobId << " " << quality;
  }
}

TEST_P(MergeCancel, AnotherCustomersCancelIsRefusedAndTheMergeRunsOn) {
  startHeldMerge();
  const Reply refused = cancel(bob_, kUid, "240p");
  EXPECT_EQ(refused.state(), 1) << refused.body;
  // Bob gets the very text given for a merge that does not exist, so the answer does not tell him
  // that Alice has one.
  EXPECT_EQ(refused.message(), service::say(service::texts::noMergeToCancel, "en"));
  EXPECT_EQ(service_->post("/client/merge/cancel", {{"jobId", kUid}, {"quality", "240p"}}).state(), 10002)
      << "no sign-in, no cancel";
  EXPECT_FALSE(processesNaming(heldVideo()).empty()) << "FFmpeg runs on";

  source_.openGate();
  // Success after the gate opens shows that the refused cancels left the merge whole; a process
  // that was merely still present could yet have ended in an error.
  const auto frames = framesUntil("PREPARE_DOWNLOAD_SUCCESS", "240p");
  for (const Json& frame : frames) EXPECT_NE(frame["method"], "PREPARE_DOWNLOAD_ERROR") << frame.dump();
  EXPECT_EQ(records("2"), 1);
}

INSTANTIATE_TEST_SUITE_P(Both, MergeCancel, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return backendName(info.param); });

}  // namespace
}  // namespace kelvo::testing
