// The merge side of the service: finished files (names, publishing, expiry,
// the free-space floor, byte ranges) and the merge service joining real split
// streams from 127.0.0.1 with the real FFmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/merge/byte_range.h"
#include "service/merge/file_answer.h"
#include "service/merge/finished_files.h"
#include "service/merge/merge_frames.h"
#include "service/merge/merge_routes.h"
#include "service/merge/merge_service.h"
#include "service/parse/merge_params.h"
#include "service/store/open_store.h"
#include "service/support/fixture_media.h"
#include "service/support/gated_source.h"
#include "service/support/test_database.h"
#include "util/base64.h"
#include "util/posix_io.h"
#include "util/text.h"

namespace kelvo::servicetest {
namespace {

using service::merge::mergeAnswer;

using service::merge::answerFileRequest;
using service::merge::answerRange;
using service::merge::FinishedFiles;
using service::merge::FinishedFilesSettings;
using service::merge::isFinishedFileName;
using service::merge::MergeCallbacks;
using service::merge::MergeRequest;
using service::merge::MergeService;
using service::merge::MergeSettings;
using service::merge::MergeState;
using service::parse::LinkSigner;
using service::parse::MergeParams;
using Json = nlohmann::json;

TEST(ByteRange, AnswersOneRangeAndServesTheWholeFileForAnythingElse) {
  // An absent header is kept apart from one that is present but useless, as both must lead to the
  // whole file.
  struct Case {
    std::optional<std::string> header;
    int status;
    std::uint64_t offset;
    std::uint64_t length;
    std::string contentRange;
  };
  // The file has 1000 bytes, numbered 0 to 999. "-10" is a suffix: it starts at 1000 - 10 = 990.
  // "-5000" is longer than the file and is cut to all of it, yet stays a 206. A start of 1000 is
  // one past the last byte and "-0" asks for no bytes, so both give 416. Several ranges, a
  // reversed one, a non-number or another unit are ignored with a 200. 18446744073709551616 is
  // 2^64, one more than 64 bits hold; it must not wrap round to 0 and pass as a range.
  const std::vector<Case> cases = {
      {std::nullopt, 200, 0, 1000, ""},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
      {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=500-5000", 206, 500, 500, "bytes 500-999/1000"},
      {" bytes=1-1 ", 206, 1, 1, "bytes 1-1/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},
      {"bytes=9-3", 200, 0, 1000, ""},
      {"bytes=x-3", 200, 0, 1000, ""},
      {"bytes=", 200, 0, 1000, ""},
      {"items=0-1", 200, 0, 1000, ""},
      {"bytes=18446744073709551616-", 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    const auto answer = answerRange(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, 1000);
    const std::string what = c.header.value_or("(none)");
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.offset, c.offset) << what;
    EXPECT_EQ(answer.length, c.length) << what;
    EXPECT_EQ(answer.contentRange, c.contentRange) << what;
  }
  // In an empty file even byte 0 lies past the end, so an open range from 0 cannot be met.
  EXPECT_EQ(answerRange("bytes=0-", 0).status, 416);
}

class FinishedFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  FinishedFiles files{FinishedFilesSettings{dir / "files", std::chrono::hours(24), 0}};

  // Takes a file through the full life a merge gives it: reserve a name, write under the partial
  // path, then complete, which makes it available under the final name that is returned.
  std::string publish(const std::string& content) {
    const auto reservation = files.reserve(".mp4");
    mediatest::writeFile(reservation.partialPath.string(), content);
    EXPECT_TRUE(files.complete(reservation));
    return reservation.name;
  }
};

TEST_F(FinishedFilesTest, NamesAreRandomAndOnlyCompleteFilesCanBeOpened) {
  std::set<std::string> names;
  // Nothing is written for these, so the names must differ by themselves and not because a file of
  // that name already exists.
  for (int i = 0; i < 50; ++i) names.insert(files.reserve(".mp4").name);
  EXPECT_EQ(names.size(), 50u);
  for (const auto& name : names) EXPECT_TRUE(isFinishedFileName(name)) << name;

  const auto reservation = files.reserve(".mp4");
  mediatest::writeFile(reservation.partialPath.string(), "half");
  // Until complete() runs, neither the final name nor the partial one opens the file, so a client
  // cannot fetch half a video.
  EXPECT_FALSE(files.open(reservation.name)) << "a file still being written";
  EXPECT_FALSE(files.open(reservation.partialPath.filename().string()));
  ASSERT_TRUE(files.complete(reservation));
  const auto opened = files.open(reservation.name);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 4u);
  EXPECT_EQ(opened->contentType, "video/mp4");
  EXPECT_EQ(util::readAll(opened->fd.get()), "half");
  EXPECT_FALSE(std::filesystem::exists(reservation.partialPath));

  struct stat status {};
  ASSERT_EQ(::stat((dir / "files").c_str(), &status), 0);
  // The mask keeps the permission bits: the folder is open to its owner and to nobody else.
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // The finished file exists at this point, and "../files/" plus its name would even lead to it.
  // Such a name must be refused for its form, not because nothing is found there. The others are a
  // swapped first character, a name one character short, a trailing slash and the partial prefix.
  for (const std::string& bad : std::vector<std::string>{"", "../files/" + reservation.name, "/etc/passwd", reservation.name + "/",
                                std::string(reservation.name).replace(0, 1, "G"), reservation.name.substr(1),
                                ".partial-" + reservation.name}) {
    EXPECT_FALSE(files.open(bad)) << bad;
  }
}

TEST_F(FinishedFilesTest, SweepRemovesExpiredFilesAndStalePartialOnesOnly) {
  const std::string kept = publish("kept");
  const std::string old = publish("old");
  const auto stale = files.reserve(".mp4");
  const auto writing = files.reserve(".mp4");
  mediatest::writeFile(stale.partialPath.string(), "stale");
  mediatest::writeFile(writing.partialPath.string(), "writing");
  mediatest::writeFile((dir / "files" / "someone-elses.txt").string(), "not ours");
  // One hour beyond the 24-hour lifetime. Age is read from the file's modification time, so
  // setting that back stands in for waiting.
  const auto dayAgo = FinishedFiles::Clock::now() - std::chrono::hours(25);
  std::filesystem::last_write_time(dir / "files" / old, dayAgo);
  std::filesystem::last_write_time(stale.partialPath, dayAgo);

  EXPECT_FALSE(files.open(old)) << "expired files are gone for clients before the sweep";
  // The two are the expired finished file and the stale partial one.
  EXPECT_EQ(files.sweep(), 2u);
  EXPECT_TRUE(files.open(kept));
  EXPECT_FALSE(std::filesystem::exists(dir / "files" / old));
  EXPECT_FALSE(std::filesystem::exists(stale.partialPath));
  // A partial file with a recent time may belong to a merge that is still writing, so the sweep
  // has to leave it.
  EXPECT_TRUE(std::filesystem::exists(writing.partialPath));
  EXPECT_TRUE(std::filesystem::exists(dir / "files" / "someone-elses.txt"));
}

TEST_F(FinishedFilesTest, UnderTheFreeSpaceFloorTheOldestFilesGoFirst) {
  testing::TempDir other;
  // The floor is the largest 64-bit number, so free space is below it on any disk.
  const FinishedFiles full(FinishedFilesSettings{other / "files", std::chrono::hours(24),
                                                 std::numeric_limits<std::uint64_t>::max()});
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    const auto reservation = full.reserve(".mp4");
    mediatest::writeFile(reservation.partialPath.string(), "x");
    ASSERT_TRUE(full.complete(reservation));
    names.push_back(reservation.name);
    // The files are made 3, 2 and 1 hours old, all well within the 24-hour lifetime. If the sweep
    // removes them, it does so for the floor and not for their age.
    std::filesystem::last_write_time(reservation.finalPath,
                                     FinishedFiles::Clock::now() - std::chrono::hours(3 - i));
  }
  EXPECT_TRUE(full.underFloor());
  EXPECT_EQ(full.sweep(), 3u) << "a floor no disk can reach empties the folder";
  for (const auto& name : names) EXPECT_FALSE(full.open(name));

  // The fixture's own folder has a floor of 0, which free space cannot fall below, so its sweep
  // takes nothing that is still within its lifetime.
  EXPECT_FALSE(files.underFloor());
  const std::string kept = publish("kept");
  EXPECT_EQ(files.sweep(), 0u);
  EXPECT_TRUE(files.open(kept));
}

TEST_F(FinishedFilesTest, FileRequestsAnswerTheAskedBytesOfCompleteFilesOnly) {
  const std::string name = publish("0123456789");
  // Reads what a sender would send: `length` bytes from `offset` through the descriptor in the
  // answer. The position is given with each read, so the descriptor need not have been moved to
  // the range.
  const auto bytes = [](const service::merge::FileAnswer& answer) {
    std::string content(answer.length, '\0');
    EXPECT_EQ(::pread(answer.fd.get(), content.data(), content.size(), static_cast<off_t>(answer.offset)),
              static_cast<ssize_t>(content.size()));
    return content;
  };

  const auto whole = answerFileRequest(files, name, std::nullopt);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.contentType, "video/mp4");
  EXPECT_EQ(bytes(whole), "0123456789");

  // With 10 bytes, "7-" means bytes 7 to 9: offset 7, length 3.
  const auto tail = answerFileRequest(files, name, "bytes=7-");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.contentRange, "bytes 7-9/10");
  EXPECT_EQ(bytes(tail), "789");

  // Byte 10 is one past the last. The answer still tells the file's size, but carries no open
  // file, as there is nothing to send.
  const auto beyond = answerFileRequest(files, name, "bytes=10-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.contentRange, "bytes */10");
  EXPECT_FALSE(beyond.fd);

  const auto writing = files.reserve(".mp4");
  mediatest::writeFile(writing.partialPath.string(), "half");
  // A file still being written, a path and an unknown name all get the same 404, so the answer
  // does not tell a client which of them it met.
  for (const std::string& unknown : {writing.name, std::string("../") + name, std::string("nothing")}) {
    const auto answer = answerFileRequest(files, unknown, std::nullopt);
    EXPECT_EQ(answer.status, 404) << unknown;
    EXPECT_FALSE(answer.fd) << unknown;
  }
}

// The frames are compared as text, so the order of the fields counts too. The result of a success
// is itself JSON inside a string and has to be parsed a second time; an error carries its text
// under both "result" and "message". The job id 1"2 shows that a quote in an id is escaped.
TEST(MergeFrames, CarryTheFieldsThePageReads) {
  EXPECT_EQ(service::merge::progressFrame("123", "720p", 42.5),
            R"({"method":"PREPARE_DOWNLOAD_PROGRESS","jobId":"123","key":"720p","result":42.5})");
  EXPECT_EQ(service::merge::successFrame("123", "720p", "http://s.test/files/a.mp4"),
            R"({"method":"PREPARE_DOWNLOAD_SUCCESS","jobId":"123","key":"720p",)"
            R"("result":"{\"data\":\"http://s.test/files/a.mp4\"}"})");
  EXPECT_EQ(service::merge::errorFrame("1\"2", "k", "bad"),
            R"({"method":"PREPARE_DOWNLOAD_ERROR","jobId":"1\"2","key":"k","result":"bad","message":"bad"})");
}

// What the service told the customers and the History record, in order.
class Recorder {
 public:
  struct Frame {
    service::CustomerId customer;
    Json json;
  };
  struct StateChange {
    service::CustomerId customer;
    std::string jobId, quality;
    MergeState state;
    std::string result;
  };

  // Both callbacks capture this recorder and run on the service's threads, so it has to outlive
  // the service they are given to.
  MergeCallbacks callbacks() {
    return MergeCallbacks{
        [this](service::CustomerId customer, const std::string& frame) {
          std::lock_guard lock(mutex_);
          frames_.push_back({customer, Json::parse(frame)});
          changed_.notify_all();
        },
        [this](service::CustomerId customer, const std::string& jobId, const std::string& quality, MergeState state,
               const std::string& result) {
          // The hook runs before the lock is taken. A hook that calls into the service can bring
          // this same callback about again on this thread, and a plain mutex locked twice by one
          // thread would hang. The hook itself is read without a lock, so a test must set it
          // before its first request.
          if (beforeRecording) beforeRecording(quality, state);
          std::lock_guard lock(mutex_);
          states_.push_back({customer, jobId, quality, state, result});
          changed_.notify_all();
        }};
  }

  // Waits until `count` final frames (success or error) have arrived; the
  // patience only keeps a broken build from hanging.
  void awaitFinals(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(3), [&] { return finalsLocked() >= count; });
  }

  // Looks through all changes so far, of whatever job, so a state that has come and gone still
  // counts. Like awaitFinals it just returns when its patience ends, and leaves it to the test's
  // checks to fail.
  void awaitState(MergeState state) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(3), [&] {
      return std::any_of(states_.begin(), states_.end(), [&](const auto& s) { return s.state == state; });
    });
  }

  // Hands out a copy, so a test can walk through it while a worker adds more.
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<StateChange> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Called on the worker's thread before a record moves, unlocked, so it may
  // call back into the service.
  std::function<void(const std::string& quality, MergeState)> beforeRecording;

  // Counts changes, not jobs: a job that ran twice counts twice for running.
  std::size_t count(MergeState state) {
    std::lock_guard lock(mutex_);
    return std::count_if(states_.begin(), states_.end(), [&](const auto& s) { return s.state == state; });
  }

 private:
  // The caller must hold mutex_; the wait in awaitFinals does whenever it evaluates its condition.
  std::size_t finalsLocked() const {
    return std::count_if(frames_.begin(), frames_.end(), [](const Frame& f) {
      return f.json["method"] != "PREPARE_DOWNLOAD_PROGRESS";
    });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<StateChange> states_;
};


// The service keeps working with the signer, files, store and recorder declared here, so tests
// hold it in a local, which is destroyed before them. Many reset it early on purpose: its
// destructor waits for the workers, after which no frame or state can still arrive.
class MergeServiceTest : public ::testing::Test {
 protected:
  FixtureSite site;
  testing::TempDir dir;
  LinkSigner signer{"merge test key"};
  FinishedFiles files{FinishedFilesSettings{dir / "files", std::chrono::hours(24), 0}};
  Recorder recorder;
  testing::TestDatabase database;  // the queue lives in the store
  std::unique_ptr<service::store::Store> store = service::store::openStore(database.url());

  // The defaults are long enough to stay out of the way of an ordinary merge. A test that is about
  // stalls or leases passes a short value for that one.
  std::unique_ptr<MergeService> service(std::size_t workers = 2,
                                        std::chrono::milliseconds stallLimit = std::chrono::minutes(2),
                                        std::chrono::milliseconds leaseRenewal = std::chrono::seconds(10)) {
    MergeSettings settings;
    settings.stallLimit = stallLimit;
    settings.ffmpegPath = systemFfmpeg();
    settings.filesBase = "http://svc.test/files";
    settings.workers = workers;
    settings.leaseRenewal = leaseRenewal;
    return std::make_unique<MergeService>(settings, signer, files, *store, recorder.callbacks());
  }
  // A missing row reads as "(none)", so a failed comparison shows that there was no job at all.
  std::string stateOf(const std::string& jobId, const std::string& quality, service::CustomerId customer = 2) {
    const auto row = store->mergeJob(customer, jobId, quality);
    return row ? row->state : "(none)";
  }

  // The `params` of the merge link a parse for `customer` gives.
  std::string params(const MergeParams& streams, service::CustomerId customer) const {
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    // The scoped signer ties the link to one customer and an expiry an hour ahead. A request must
    // come from that same customer, or it is refused.
    const std::string link =
        service::parse::mergeLinkText("http://svc.test", streams, signer.scoped({customer, expires}));
    return link.substr(link.rfind("params=") + 7);
  }
  // A video-only stream, an audio-only one, and the page address that is to be sent as referer
  // when both are fetched.
  MergeParams splitStreams() const {
    return {site.url("dash/ffmpeg-stream0.mp4"), site.url("dash/ffmpeg-stream2.mp4"), "http://site.test/page"};
  }

  // Lists partial files too, so tests can see leftovers. The order is whatever the file system
  // gives, so compare names only when a single entry is expected.
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "files")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(MergeServiceTest, JoinsSplitStreamsIntoOneFileAndReportsInOrder) {
  auto merges = service();
  // "SUCCESS" here means that the request was accepted. The outcome of the merge comes later, as a
  // frame.
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{7, "100200300", "240p", params(splitStreams(), 7)}), "en"), "SUCCESS");
  recorder.awaitFinals(1);

  const auto frames = recorder.frames();
  ASSERT_FALSE(frames.empty());
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.customer, 7);
    EXPECT_EQ(frame.json["jobId"], "100200300");
    EXPECT_EQ(frame.json["key"], "240p");
  }
  const Json& last = frames.back().json;
  ASSERT_EQ(last["method"], "PREPARE_DOWNLOAD_SUCCESS") << last.dump();
  ASSERT_GE(frames.size(), 2u) << "FFmpeg's closing progress block gives at least one progress frame";
  // All frames before the last one must be progress, which also rules out a second final frame
  // ahead of it.
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].json["method"], "PREPARE_DOWNLOAD_PROGRESS");
    EXPECT_TRUE(frames[i].json["result"].is_number());
    EXPECT_GE(frames[i].json["result"].get<double>(), 0.0);
    EXPECT_LE(frames[i].json["result"].get<double>(), 100.0);
  }

  // Unwrapped twice: the frame's result is a string that holds a JSON object, and the address is
  // in its "data".
  const std::string address = Json::parse(last["result"].get<std::string>())["data"];
  ASSERT_TRUE(address.starts_with("http://svc.test/files/")) << address;
  const std::string name = address.substr(std::string("http://svc.test/files/").size());
  EXPECT_TRUE(isFinishedFileName(name));
  const auto opened = files.open(name);
  ASSERT_TRUE(opened);
  const auto streams = mediatest::probeStreams((dir / "files" / name).string());
  EXPECT_EQ(streams.video, 1);
  EXPECT_EQ(streams.audio, 1);
  EXPECT_EQ(streams.videoCodec, "h264");
  EXPECT_EQ(streams.audioCodec, "aac");
  EXPECT_NEAR(streams.duration, 3.0, 0.5);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{name}) << "no partial file left behind";

  const auto states = recorder.states();
  // Read as soon as the final frame has arrived, without another wait. This holds because the
  // service moves the record before it sends that frame; the other order would make this check a
  // race.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].state, MergeState::queued);
  EXPECT_EQ(states[1].state, MergeState::running);
  EXPECT_EQ(states[2].state, MergeState::succeeded);
  // The record keeps the very text the frame carried.
  EXPECT_EQ(states[2].result, last["result"].get<std::string>());

  // Both inputs were fetched with the referer of the link.
  int withReferer = 0;
  for (const auto& seen : site.server().requests()) {
    if (seen.path.find("ffmpeg-stream") == std::string::npos) continue;
    const auto referer = seen.headers.find("Referer");
    ASSERT_NE(referer, seen.headers.end()) << seen.path;
    EXPECT_EQ(referer->second, "http://site.test/page");
    ++withReferer;
  }
  // One request for each of the two inputs at the least; FFmpeg may ask for a file more than once.
  EXPECT_GE(withReferer, 2);
}

TEST_F(MergeServiceTest, RefusesParamsItDidNotSignAndBadRequests) {
  auto merges = service();
  const std::string good = params(splitStreams(), 1);
  // Changes one field and keeps the old signature, which then no longer fits the content.
  Json altered = Json::parse(*util::base64Decode(good));
  altered["video_url"] = site.url("hls/v0/index.m3u8");
  Json unsignedRecord = Json::parse(*util::base64Decode(good));
  unsignedRecord.erase("hmac");
  const LinkSigner other("someone else's key");
  const std::string foreignLink = service::parse::mergeLinkText("http://svc.test", splitStreams(), other);
  // Correctly signed, but for customer 2, while the requests below come from customer 1.
  const std::string someoneElses = params(splitStreams(), 2);

  // The last three carry a good link, so what refuses them is the job id or the quality alone.
  const std::vector<std::pair<std::string, MergeRequest>> refused = {
      {"altered", {1, "j", "q", util::base64Encode(altered.dump())}},
      {"unsigned", {1, "j", "q", util::base64Encode(unsignedRecord.dump())}},
      {"forged", {1, "j", "q", foreignLink.substr(foreignLink.rfind("params=") + 7)}},
      {"garbage", {1, "j", "q", "not base64 at all"}},
      {"another customer's link", {1, "j", "q", someoneElses}},
      {"no job id", {1, "", "q", good}},
      {"no quality", {1, "j", "", good}},
      {"job id too long", {1, std::string(500, '1'), "q", good}},
  };
  for (const auto& [what, request] : refused) {
    const std::string answer = mergeAnswer(merges->request(request), "en");
    EXPECT_NE(answer, "SUCCESS") << what;
    EXPECT_FALSE(answer.empty()) << what;
  }
  merges.reset();  // waits for anything that would have started
  // A refused request leaves nothing behind: no frame, no "queued" record and no file.
  EXPECT_TRUE(recorder.frames().empty());
  EXPECT_TRUE(recorder.states().empty());
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(MergeServiceTest, TheSameJobAndQualityRunOnceAndAFinishedOneIsHandedOverAgain) {
  auto merges = service(1);
  const MergeRequest request{3, "555", "240p", params(splitStreams(), 3)};
  EXPECT_EQ(mergeAnswer(merges->request(request), "en"), "SUCCESS");
  // The same job is still queued or running, or just done. In each case the request is accepted
  // without a second run.
  EXPECT_EQ(mergeAnswer(merges->request(request), "en"), "SUCCESS");
  recorder.awaitFinals(1);
  EXPECT_EQ(mergeAnswer(merges->request(request), "en"), "SUCCESS");  // done by now: the same file once more
  recorder.awaitFinals(2);

  // Three requests, yet one run and one record of success. The second final frame repeats the
  // first result, which is why the set of addresses below has a single entry.
  EXPECT_EQ(recorder.count(MergeState::running), 1u);
  EXPECT_EQ(recorder.count(MergeState::succeeded), 1u);
  std::set<std::string> addresses;
  for (const auto& frame : recorder.frames()) {
    if (frame.json["method"] == "PREPARE_DOWNLOAD_SUCCESS") addresses.insert(frame.json["result"].get<std::string>());
    EXPECT_NE(frame.json["method"], "PREPARE_DOWNLOAD_ERROR");
  }
  EXPECT_EQ(addresses.size(), 1u);
  EXPECT_EQ(folderEntries().size(), 1u);

  // Another customer with the same ids gets a job of their own.
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{4, "555", "240p", params(splitStreams(), 4)}), "en"), "SUCCESS");
  // A third final and a second run: jobs are told apart by customer as well as by id and quality.
  recorder.awaitFinals(3);
  EXPECT_EQ(recorder.count(MergeState::running), 2u);
}

TEST_F(MergeServiceTest, AFailingSourceGivesOneErrorFrameAndLeavesNoFile) {
  auto merges = service();
  // The video address leads nowhere while the audio is good, so one bad input is enough to fail
  // the join.
  const MergeParams broken{site.server().url("/missing"), site.url("dash/ffmpeg-stream2.mp4"), ""};
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{9, "777", "720p", params(broken, 9)}), "en"), "SUCCESS");
  recorder.awaitFinals(1);
  // Ends the service before the frames are read, so that a second error frame, had there been one,
  // would be among them.
  merges.reset();

  const auto frames = recorder.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].json["method"], "PREPARE_DOWNLOAD_ERROR");
  EXPECT_EQ(frames[0].json["key"], "720p");
  EXPECT_FALSE(frames[0].json["result"].get<std::string>().empty());
  EXPECT_EQ(recorder.count(MergeState::failed), 1u);
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(MergeServiceTest, ASourceThatStopsSendingIsGivenUpWithOneErrorFrame) {
  // Half a second without data is enough to give up here. The single worker matters: the next job
  // can run only if the stalled one really let go of it.
  auto merges = service(1, std::chrono::milliseconds(500));
  const MergeParams stalled{site.server().url("/stall/5000000"), site.url("dash/ffmpeg-stream2.mp4"), ""};
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "999", "480p", params(stalled, 2)}), "en"), "SUCCESS");
  recorder.awaitFinals(1);

  // The worker is free again: a good job after it still runs.
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "999", "240p", params(splitStreams(), 2)}), "en"), "SUCCESS");
  recorder.awaitFinals(2);
  std::map<std::string, std::string> methodOf;
  for (const auto& frame : recorder.frames()) {
    if (frame.json["method"] != "PREPARE_DOWNLOAD_PROGRESS") methodOf[frame.json["key"]] = frame.json["method"];
    if (frame.json["key"] == "480p") {
      // Applies to each 480p frame, whatever its method. A progress frame has a number as its
      // result and would throw here, so the error must be the only frame of that job.
      EXPECT_NE(frame.json["result"].get<std::string>().find("stopped sending"), std::string::npos) << frame.json;
    }
  }
  EXPECT_EQ(methodOf["480p"], "PREPARE_DOWNLOAD_ERROR");
  EXPECT_EQ(methodOf["240p"], "PREPARE_DOWNLOAD_SUCCESS");
  EXPECT_EQ(folderEntries().size(), 1u);
}

TEST_F(MergeServiceTest, StoppingTheServiceHandsItsJobsBackAndTheNextOneRunsThemWithOneSuccessEach) {
  // The gate holds the video back part-way, which keeps the first merge running for as long as the
  // test needs it to.
  GatedSource source;
  source.serve("v.mp4", fixtureRoot() / "dash/ffmpeg-stream0.mp4");
  const MergeParams held{source.url("/gated/v.mp4"), site.url("dash/ffmpeg-stream2.mp4"), ""};
  auto merges = service(1);
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "1", "running", params(held, 2)}), "en"), "SUCCESS");
  recorder.awaitState(MergeState::running);
  // The record says "running" before FFmpeg has necessarily started. Waiting for the request as
  // well makes sure that there is a live download to interrupt.
  ASSERT_TRUE(source.awaitRequests("gated/v.mp4", 1));
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "1", "waiting", params(splitStreams(), 2)}), "en"), "SUCCESS");
  // With one worker the first job is stopped in the middle and the second has not begun. Both have
  // to survive this in the store.
  merges.reset();

  const auto frames = recorder.frames();
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](const Recorder::Frame& f) { return f.json["method"] != "PREPARE_DOWNLOAD_PROGRESS"; }),
            0)
      << "a job handed back is not over: no success or error yet";
  EXPECT_EQ(stateOf("1", "running"), "queued");
  EXPECT_EQ(stateOf("1", "waiting"), "queued");
  // Being stopped along with the service does not count as an attempt of the job.
  EXPECT_EQ(store->mergeJob(2, "1", "running")->attempts, 0);
  EXPECT_EQ(recorder.count(MergeState::failed), 0u);
  EXPECT_TRUE(folderEntries().empty()) << "the interrupted file is not left behind";

  // The next service on the same store (another instance, or this one started again).
  source.openGate();
  // Nobody requests the jobs again: the new service finds them queued in the store. The gate is
  // open by now, so the first can finish this time.
  auto next = service(1);
  recorder.awaitFinals(2);
  // Waits for the workers, so that a surplus final frame would show up in the lists below.
  next.reset();
  std::map<std::string, std::vector<std::string>> finals;
  for (const auto& frame : recorder.frames()) {
    if (frame.json["method"] != "PREPARE_DOWNLOAD_PROGRESS") finals[frame.json["key"]].push_back(frame.json["method"]);
  }
  const std::vector<std::string> oneSuccess{"PREPARE_DOWNLOAD_SUCCESS"};
  EXPECT_EQ(finals["running"], oneSuccess);
  EXPECT_EQ(finals["waiting"], oneSuccess);
  EXPECT_EQ(stateOf("1", "running"), "succeeded");
  EXPECT_EQ(folderEntries().size(), 2u);
}

TEST_F(MergeServiceTest, AWorkerThatLostItsLeaseStopsAndSaysNothing) {
  GatedSource source;
  source.serve("v.mp4", fixtureRoot() / "dash/ffmpeg-stream0.mp4");
  const MergeParams held{source.url("/gated/v.mp4"), site.url("dash/ffmpeg-stream2.mp4"), ""};
  // The lease is renewed every 50 milliseconds, and it is at a renewal that a worker can find out
  // soon that the row is no longer its own.
  auto merges = service(1, std::chrono::minutes(2), std::chrono::milliseconds(50));
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "5", "480p", params(held, 2)}), "en"), "SUCCESS");
  // The row must be claimed before its owner is overwritten below; the request shows that the
  // worker has it and that FFmpeg is running.
  ASSERT_TRUE(source.awaitRequests("gated/v.mp4", 1));
  // As when the lease ran out and another instance's worker claimed the row.
  database.execute("UPDATE merge_jobs SET owner = 'elsewhere-1', attempts = 2");
  // That worker's job: a good one after it shows this worker free again.
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "5", "240p", params(splitStreams(), 2)}), "en"), "SUCCESS");
  // The gate is never opened, so the 480p merge cannot end by itself. That the 240p one finishes
  // on the single worker proves that the lost job was dropped.
  recorder.awaitFinals(1);
  merges.reset();

  // Progress sent before the loss is fine; a success or an error for 480p is not, since the end is
  // now for the other worker to report.
  for (const auto& frame : recorder.frames()) {
    if (frame.json["key"] == "480p") {
      EXPECT_EQ(frame.json["method"], "PREPARE_DOWNLOAD_PROGRESS") << frame.json;
    } else {
      EXPECT_NE(frame.json["method"], "PREPARE_DOWNLOAD_ERROR") << frame.json;
    }
  }
  const auto row = store->mergeJob(2, "5", "480p");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "running");
  EXPECT_EQ(row->owner, "elsewhere-1") << "left to the worker that holds it";
  EXPECT_EQ(stateOf("5", "240p"), "succeeded");
  // The finished 240p file alone: the dropped merge has cleared away its partial one.
  EXPECT_EQ(folderEntries().size(), 1u);
}

TEST_F(MergeServiceTest, ACancelBetweenTheClaimAndTheStartEndsTheJobOnceAndItsRecordStaysFailed) {
  auto merges = service(1);
  // The cancel lands after the worker claimed the row and before its record says
  // "running": it has no FFmpeg to stop yet, and records the end first.
  std::once_flag once;
  // Set before the first request, as the recorder reads the hook without a lock. The check on the
  // state also lets the "failed" record of the cancel itself pass through without another cancel.
  recorder.beforeRecording = [&](const std::string& quality, MergeState state) {
    if (quality != "race" || state != MergeState::running) return;
    // Once only, should "running" be reported again for this job. The true result says that the
    // cancel found a job to end.
    std::call_once(once, [&] { EXPECT_TRUE(merges->cancel(2, "42", "race", "cancelled by the customer")); });
  };
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "42", "race", params(splitStreams(), 2)}), "en"), "SUCCESS");
  recorder.awaitFinals(1);
  // A job after it on the one worker: by its end the raced one has done all it would.
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{2, "42", "after", params(splitStreams(), 2)}), "en"), "SUCCESS");
  recorder.awaitFinals(2);
  merges.reset();

  std::vector<std::string> raceFrames;
  for (const auto& frame : recorder.frames()) {
    if (frame.json["key"] == "race") raceFrames.push_back(frame.json["method"]);
  }
  EXPECT_EQ(raceFrames, std::vector<std::string>{"PREPARE_DOWNLOAD_ERROR"}) << "one end, and no FFmpeg ran for it";
  // Takes the last change, not just any "failed". The recorder stores "running" after the hook
  // returns, so a "failed" recorded during the cancel stands before it in the list. The record
  // must nevertheless end as failed.
  std::optional<Recorder::StateChange> last;
  for (const auto& change : recorder.states()) {
    if (change.quality == "race") last = change;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, MergeState::failed) << "the record ends where the cancel put it";
  EXPECT_EQ(last->result, "cancelled by the customer");
  EXPECT_EQ(stateOf("42", "race"), "failed");
  EXPECT_EQ(folderEntries().size(), 1u) << "only the later job's file";
}

TEST_F(MergeServiceTest, SeveralQualitiesRunSideBySide) {
  // Each video stops part-way until both merges have asked for theirs: one
  // worker at a time would wait on the first for ever and never ask for the second.
  GatedSource source;
  source.serve("240.mp4", fixtureRoot() / "dash/ffmpeg-stream0.mp4");
  source.serve("120.mp4", fixtureRoot() / "dash/ffmpeg-stream1.mp4");
  auto merges = service(2);
  const MergeParams high{source.url("/gated/240.mp4"), site.url("dash/ffmpeg-stream2.mp4"), ""};
  const MergeParams low{source.url("/gated/120.mp4"), site.url("dash/ffmpeg-stream2.mp4"), ""};
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{5, "888", "240p", params(high, 5)}), "en"), "SUCCESS");
  EXPECT_EQ(mergeAnswer(merges->request(MergeRequest{5, "888", "120p", params(low, 5)}), "en"), "SUCCESS");
  ASSERT_TRUE(source.awaitRequests("gated/240.mp4", 1));
  // The gate is still shut here, so the first merge cannot have finished. A request for the second
  // video therefore means that both run at the same time.
  ASSERT_TRUE(source.awaitRequests("gated/120.mp4", 1)) << "the second merge waited for the first";
  source.openGate();
  recorder.awaitFinals(2);

  std::map<std::string, std::string> fileOf;
  for (const auto& frame : recorder.frames()) {
    ASSERT_NE(frame.json["method"], "PREPARE_DOWNLOAD_ERROR") << frame.json.dump();
    if (frame.json["method"] == "PREPARE_DOWNLOAD_SUCCESS") {
      const std::string address = Json::parse(frame.json["result"].get<std::string>())["data"];
      // The file name is what follows the last slash of the address.
      fileOf[frame.json["key"]] = address.substr(address.rfind('/') + 1);
    }
  }
  ASSERT_EQ(fileOf.size(), 2u);
  // Asks ffprobe for the height of the picture in the file made for a quality. It shows that two
  // merges running at once did not mix up their inputs or outputs. The number comes with a line
  // end, hence the trimming below.
  const auto heightOf = [&](const std::string& key) {
    return runCommand("ffprobe -v error -select_streams v -show_entries stream=height -of csv=p=0 " +
                      quoted((dir / "files" / fileOf[key]).string()));
  };
  EXPECT_EQ(util::trimmed(heightOf("240p")), "240");
  EXPECT_EQ(util::trimmed(heightOf("120p")), "120");
}

}  // namespace
}  // namespace kelvo::servicetest
