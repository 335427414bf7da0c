// A join whose network inputs are fetched into files first: a run that fails
// half-way is followed by one that fetches only the rest (media files by
// ranges, HLS by fragments), a cancel leaves nothing, and playlists that point
// where they may not are refused. Against servers on 127.0.0.1 that count
// what they send, with the real FFmpeg joining the corpus's media.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "media/compose_job.h"
#include "media/fragment_fetch.h"
#include "media/fragment_look_ahead.h"
#include "media/hls_playlist.h"
#include "media/input_prefetch.h"
#include "media/resumable_partial.h"
#include "media_support.h"
#include "range_server.h"
#include "support/local_server.h"
#include "support/source_corpus.h"

namespace kelvo::media {
namespace {

using namespace std::chrono_literals;
using mediatest::EventLog;
using mediatest::Payload;
using mediatest::RangeServer;
using mediatest::randomBytes;
using mediatest::TempDir;

// Long enough that an input whose source breaks has long fetched what comes
// before the break when the other input gives up and ends the fetch.
const RetryDelays kPatientRetries = {100ms, 100ms, 100ms};

std::string corpusFile(const std::string& relative) {
  return mediatest::readFile((kelvo::testing::corpusRoot() / relative).string());
}

// Gives the method of the one final event. With no final event or several it gives text such as
// "finals: 2", so a comparison with "success" or "fail" fails and the test output shows the count.
std::string finalMethod(const std::vector<Payload>& events) {
  const auto finals = mediatest::finals(events);
  return finals.size() == 1 ? finals[0].method() : "finals: " + std::to_string(finals.size());
}

// Pairs with finalMethod: the data of the one final event, which is the output's path after a
// success and the error text after a failure.
std::string finalData(const std::vector<Payload>& events) {
  const auto finals = mediatest::finals(events);
  return finals.size() == 1 ? finals[0].json["data"].get<std::string>() : "";
}

// A corpus folder of fragments (HLS or DASH) on 127.0.0.1 under /hls/, counting
// the whole fragments it answers; fragments named in `broken` answer 503 (a server in trouble) and
// those in `held` send nothing until the server goes.
class FragmentServer {
 public:
  explicit FragmentServer(std::string folder) : folder_(std::move(folder)) {
    // The handler runs on the server's threads. It decides under the lock whether a name is
    // broken, held or counted, then reads the body without it, so a slow file read does not block
    // other requests.
    server_.routes().Get(R"(/hls/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1].str();
      {
        std::unique_lock lock(mutex_);
        if (broken_.contains(name)) {
          res.status = 503;
          return;
        }
        if (held_.contains(name)) {
          ++heldNow_;
          // The wait gives up the mutex while it sleeps, so other requests are still answered and
          // heldNow() can be read while this one hangs.
          released_.wait(lock, [this] { return closing_; });
          res.status = 503;
          return;
        }
        // Playlists and manifests are left out because a resumed run may read them again, while
        // the tests want each fragment asked for once. Broken and held names have returned above,
        // so a 503 is never counted.
        if (!name.ends_with(".m3u8") && !name.ends_with(".mpd")) ++served_[name];
      }
      // This map is read without the lock, so playlist() has to be called before any client asks
      // the server for something.
      if (const auto body = playlists_.find(name); body != playlists_.end()) {
        res.set_content(body->second, "application/vnd.apple.mpegurl");
        return;
      }
      const auto path = kelvo::testing::corpusRoot() / folder_ / name;
      // Names holding ".." get a 404 like missing files, so a request cannot read outside the
      // corpus folder.
      if (name.find("..") != std::string::npos || !std::filesystem::is_regular_file(path)) {
        res.status = 404;
        return;
      }
      res.set_content(mediatest::readFile(path.string()), "application/octet-stream");
    });
    server_.start();
  }
  // Held handlers wait with no time limit, so they must be woken before the server is stopped. The
  // flag is set under the mutex so that a handler between testing it and falling asleep cannot
  // miss the wake-up.
  ~FragmentServer() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    released_.notify_all();
    server_.stop();
  }

  std::string url(const std::string& name) const { return server_.url("/hls/" + name); }
  // Serves `text` under `name` instead of any corpus file.
  void playlist(const std::string& name, std::string text) { playlists_[name] = std::move(text); }
  void breakFragment(const std::string& name) {
    const std::lock_guard lock(mutex_);
    broken_.insert(name);
  }
  void holdFragment(const std::string& name) {
    const std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  // Clears only the broken names. The counts in served_ stay, so a test can add up what was sent
  // before and after the repair.
  void mend() {
    const std::lock_guard lock(mutex_);
    broken_.clear();
  }
  int heldNow() const {
    const std::lock_guard lock(mutex_);
    return heldNow_;
  }
  std::map<std::string, int> served() const {
    const std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  std::string folder_;
  std::map<std::string, std::string> playlists_;
  // Guards everything below it that handlers change, as well as broken_ and held_, which the test
  // thread changes while the server is running. It is mutable so that the const readers can lock
  // it.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool closing_ = false;
  std::set<std::string> broken_;
  std::set<std::string> held_;
  // Only ever goes up: a value above zero means that some request has reached a held fragment, not
  // that it is still waiting.
  int heldNow_ = 0;
  std::map<std::string, int> served_;
  kelvo::testing::LocalServer server_;  // last: stopped before the rest goes
};

// Each test gets its own folder, so files() can be compared with an exact set of names. The
// members are public because the free function uninterruptedJoin uses them too.
class PrefetchJoin : public ::testing::Test {
 public:
  TempDir dir_;

  ComposeRequest request(const std::string& id, const std::string& video, const std::string& audio) const {
    ComposeRequest made{"/usr/bin/ffmpeg", id, "720p", video, audio, "", dir_.path().string(), {"3", "copy", "copy"}};
    made.retryDelays = kPatientRetries;
    // Generous, so that a slow machine does not look like a silent source. Tests that want the
    // stall limit to end a run lower it to 1.
    made.settings.readTimeoutSeconds = 10;
    return made;
  }

  // Runs the whole job on the calling thread and returns its events up to the final one. The log
  // is made before the job starts so that it sees the first event, and what the job prints is
  // captured and dropped.
  std::vector<Payload> run(const ComposeRequest& made) const {
    EventLog events;
    ::testing::internal::CaptureStdout();
    composeVideo(made);
    ::testing::internal::GetCapturedStdout();
    return events.untilFinal();
  }

  std::string output(const std::string& id) const { return composeOutputPath(dir_.path().string(), id, "720p"); }

  // The names directly in the job folder. Comparing the whole set also catches files nobody
  // expected, which checks for single names would miss.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
};

// The join of the same inputs in one uninterrupted run, for comparison.
std::string uninterruptedJoin(const PrefetchJoin& test, const ComposeRequest& made) {
  const auto events = test.run(made);
  EXPECT_EQ(finalMethod(events), "success") << finalData(events);
  return mediatest::readFile(finalData(events));
}

struct Break {
  const char* name;
  double at;    // the share of each input sent before the break
  bool silent;  // falls silent (the stall limit ends the run) instead of hanging up again and again
  const char* failure;
};

TEST_F(PrefetchJoin, AProgressivePairThatFailedHalfWayIsFollowedByARunThatFetchesOnlyTheRest) {
  const std::string video = corpusFile("progressive/video.mp4");
  const std::string audio = corpusFile("progressive/audio.m4a");
  std::string reference;
  {
    RangeServer videoServer(video, "\"v1\"");
    RangeServer audioServer(audio, "\"a1\"");
    reference = uninterruptedJoin(*this, request("1001", videoServer.url(), audioServer.url()));
    std::filesystem::remove(output("1001"));
  }
  ASSERT_FALSE(reference.empty());
  const std::vector<Break> breaks = {
      {"hung up at 40 %", 0.4, false, kelvo::testing::kCutOffWords},
      {"silent at 60 %, as a program killed there leaves it", 0.6, true, kelvo::testing::kSilentWords},
  };
  int counter = 0;
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.name);
    // The ids go on from the reference run's 1001: the first break gets 1002 and the second 1003,
    // so no run finds another's partial files.
    const std::string id = "100" + std::to_string(2 + counter++);
    RangeServer videoServer(video, "\"v1\"");
    RangeServer audioServer(audio, "\"a1\"");
    // The fraction is cut off: 1001 bytes at 0.4 give 400. The same value sets the server's break
    // and the sizes expected below, so the rounding cannot make them disagree.
    const auto videoCut = static_cast<std::int64_t>(static_cast<double>(video.size()) * b.at);
    const auto audioCut = static_cast<std::int64_t>(static_cast<double>(audio.size()) * b.at);
    if (b.silent) {
      videoServer.stallAt(videoCut);
      audioServer.stallAt(audioCut);
    } else {
      videoServer.dropAt(videoCut, -1);
      audioServer.dropAt(audioCut, -1);
    }
    ComposeRequest made = request(id, videoServer.url(), audioServer.url());
    // Without this each silent source would be waited on for the 10 seconds set in request().
    if (b.silent) made.settings.readTimeoutSeconds = 1;

    const auto failed = run(made);
    ASSERT_EQ(finalMethod(failed), "fail");
    EXPECT_NE(finalData(failed).find(b.failure), std::string::npos) << finalData(failed);
    const std::string videoInput = inputPathOf(output(id), "video");
    const std::string audioInput = inputPathOf(output(id), "audio");
    // After a failure each input keeps its partial file and a record beside it for the next run,
    // and there is no output. The names are spelt out here, so a change of the naming scheme shows
    // up in this test.
    EXPECT_EQ(files(), (std::set<std::string>{id + "_720p.mp4.tmp.audio", id + "_720p.mp4.tmp.audio.resume",
                                               id + "_720p.mp4.tmp.video", id + "_720p.mp4.tmp.video.resume"}));
    // The partial file ends exactly at the break: no byte received is thrown away, and none is
    // reserved beyond it.
    EXPECT_EQ(std::filesystem::file_size(videoInput), static_cast<std::uintmax_t>(videoCut));
    EXPECT_EQ(std::filesystem::file_size(audioInput), static_cast<std::uintmax_t>(audioCut));

    videoServer.releaseStalls();  // the sources are back
    audioServer.releaseStalls();
    // Reset between the runs, so that bytesServed() below covers the resumed run alone.
    videoServer.resetCount();
    audioServer.resetCount();
    const auto resumed = run(made);
    ASSERT_EQ(finalMethod(resumed), "success") << finalData(resumed);
    // The fetch moves the percentage up to 95, the join from disk the rest; it never falls.
    double last = 0;
    bool fetchedAll = false;
    for (const auto& event : resumed) {
      if (event.method() != "progress") continue;
      const double percent = event.json["data"].get<double>();
      EXPECT_GE(percent, last);
      last = percent;
      // Compared with a tolerance because the percentage is a floating-point number. One event at
      // 95 is enough.
      fetchedAll = fetchedAll || std::abs(percent - 95) < 1e-6;
    }
    EXPECT_TRUE(fetchedAll) << "the whole fetch is 95 %";
    // For an input of 1000 bytes cut at 400 the second run must be sent exactly 600: more would
    // mean a repeated range, fewer a gap.
    EXPECT_EQ(videoServer.bytesServed(), static_cast<std::int64_t>(video.size()) - videoCut);
    EXPECT_EQ(audioServer.bytesServed(), static_cast<std::int64_t>(audio.size()) - audioCut);
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print the bytes of both media
    // files when they differ.
    EXPECT_TRUE(mediatest::readFile(output(id)) == reference) << "the same file as an uninterrupted run's";
    EXPECT_EQ(files(), std::set<std::string>{id + "_720p.mp4"});
    std::filesystem::remove(output(id));
  }
}

struct FragmentedPair {
  const char* name;
  const char* folder;
  const char* video;
  const char* audio;
  // The HLS names count from 0 and the DASH names from 1, so both s0_002 and v-3 are third
  // fragments.
  std::vector<const char*> broken;  // the third fragment of each
  // Counted over both inputs. MPEG-TS has no initialisation section, so 2 fragments times 2 inputs
  // make 4; the other formats add one section per input, (1 + 2) times 2, which makes 6.
  std::size_t beforeBreak;          // fragments (initialisation sections included) before it
  std::size_t all;
};

TEST_F(PrefetchJoin, AFragmentedPairThatFailedHalfWayFetchesNoFragmentTwice) {
  const std::vector<FragmentedPair> pairs = {
      {"HLS in MPEG-TS", "hls-ts", "p0.m3u8", "p1.m3u8", {"s0_002.ts", "s1_002.ts"}, 4, 7},
      {"HLS in fragmented MP4", "hls-fmp4", "p0.m3u8", "p1.m3u8", {"s0_002.m4s", "s1_002.m4s"}, 6, 9},
      {"DASH numbered fragments", "dash-h264", "video.mpd", "audio.mpd", {"v-3.m4s", "a-3.m4s"}, 6, 8},
      {"DASH in WebM", "dash-vp9", "video.mpd", "audio.mpd", {"v-3.webm", "a-3.webm"}, 6, 8},
  };
  int counter = 0;
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const std::string referenceId = "110" + std::to_string(++counter);
    const std::string id = "111" + std::to_string(counter);
    std::string reference;
    {
      // The reference run has a server of its own, so its requests do not enter the counts checked
      // below.
      FragmentServer server(pair.folder);
      reference = uninterruptedJoin(*this, request(referenceId, server.url(pair.video), server.url(pair.audio)));
      std::filesystem::remove(output(referenceId));
    }
    ASSERT_FALSE(reference.empty());
    FragmentServer server(pair.folder);
    for (const char* fragment : pair.broken) server.breakFragment(fragment);
    const ComposeRequest made = request(id, server.url(pair.video), server.url(pair.audio));

    const auto failed = run(made);
    ASSERT_EQ(finalMethod(failed), "fail");
    EXPECT_EQ(finalData(failed), kelvo::testing::kCutOffWords);
    EXPECT_TRUE(std::filesystem::exists(fragmentRecordPathOf(inputPathOf(output(id), "video"))));
    EXPECT_FALSE(std::filesystem::exists(output(id)));
    // Fragments past the break may have come ahead over the other connections
    // (at most one per connection beside the first): they are kept, not fetched again.
    EXPECT_GE(server.served().size(), pair.beforeBreak);
    // Both inputs may run ahead, hence the factor 2. With two connections the MPEG-TS pair could
    // have at most 4 + 2 * (2 - 1) = 6 fragments served. The broken ones answer 503 and are not
    // among them.
    EXPECT_LE(server.served().size(), pair.beforeBreak + 2 * (made.connections - 1));

    server.mend();
    const auto resumed = run(made);
    ASSERT_EQ(finalMethod(resumed), "success") << finalData(resumed);
    EXPECT_TRUE(mediatest::readFile(output(id)) == reference) << "the same file as an uninterrupted run's";
    // The counts were not reset after the failed run, so they cover both runs: every fragment must
    // appear, and a value of 2 would mean that one already kept was fetched again.
    const auto served = server.served();
    EXPECT_EQ(served.size(), pair.all);
    for (const auto& [name, times] : served) EXPECT_EQ(times, 1) << name;
    EXPECT_EQ(files(), std::set<std::string>{id + "_720p.mp4"});
    std::filesystem::remove(output(id));
  }
}

TEST_F(PrefetchJoin, AMediaFileChangedBetweenRunsIsFetchedFromItsStart) {
  RangeServer videoServer(corpusFile("progressive/video.mp4"), "\"v1\"");
  RangeServer audioServer(corpusFile("progressive/audio.m4a"), "\"a1\"");
  videoServer.stallAt(static_cast<std::int64_t>(corpusFile("progressive/video.mp4").size() / 2));
  ComposeRequest made = request("1201", videoServer.url(), audioServer.url());
  made.settings.readTimeoutSeconds = 1;
  ASSERT_EQ(finalMethod(run(made)), "fail");
  // Makes sure that there is something to resume. Without a record the second run would start from
  // the beginning anyway and the test would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(recordPathOf(inputPathOf(output("1201"), "video"))));

  // Another video under the same address: 320x240 where the first was 160x120.
  videoServer.releaseStalls();
  // The content and its tag change together while the address stays the same, so the partial file
  // on disk no longer belongs to what the server sends.
  videoServer.replace(mediatest::readFile(mediatest::fixtures().mp4), "\"v2\"");
  const auto events = run(made);
  ASSERT_EQ(finalMethod(events), "success") << finalData(events);
  // The height tells the two videos apart: 240 can only come from the new one. The audio input did
  // not change and must still be in the result.
  const auto info = mediatest::probeStreams(output("1201"));
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.audio, 1);
}

TEST_F(PrefetchJoin, ACancelWhileFetchingLeavesNoFileAndEndsOnce) {
  const std::string video = corpusFile("progressive/video.mp4");
  RangeServer videoServer(video, "\"v1\"");
  videoServer.stallAt(static_cast<std::int64_t>(video.size() / 2));
  RangeServer audioServer(corpusFile("progressive/audio.m4a"), "\"a1\"");
  FragmentServer hls("hls-ts");
  hls.holdFragment("s0_001.ts");
  struct Case {
    const char* name;
    std::string video;
    std::string audio;
    // Tells when the source has really stopped sending, so that the cancel arrives in the middle
    // of the fetch and not before or after it.
    std::function<bool()> held;
  };
  const std::vector<Case> cases = {
      {"progressive pair", videoServer.url(), audioServer.url(), [&] { return videoServer.stalled() > 0; }},
      {"HLS pair", hls.url("p0.m3u8"), hls.url("p1.m3u8"), [&] { return hls.heldNow() > 0; }},
  };
  int counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "130" + std::to_string(++counter);
    ComposeRequest made = request(id, c.video, c.audio);
    made.control = std::make_shared<JobControl>();
    EventLog events;
    // A jthread joins when it is destroyed, so a failed ASSERT below does not end the program as a
    // joinable std::thread would. It is declared after the request and the log because the job
    // uses both until it returns.
    std::jthread job([&made] { composeVideo(made); });
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!c.held() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(c.held());
    // Shows that there were files to remove; otherwise the empty folder at the end would say
    // nothing.
    EXPECT_FALSE(files().empty()) << "the inputs are being fetched";
    EXPECT_TRUE(made.control->cancel("Cancelled"));
    // The folder is looked at only after the job has returned, so its clean-up cannot still be
    // under way.
    job.join();
    const auto received = events.untilFinal();
    const auto finals = mediatest::finals(received);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].json["data"], "Cancelled");
    EXPECT_EQ(received.back().text, finals[0].text) << "nothing after the final event";
    EXPECT_EQ(files(), std::set<std::string>{});
  }
}

TEST_F(PrefetchJoin, PlaylistsThatPointWhereTheyMayNotFailClearlyAndWriteNothing) {
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  const std::string end = "#EXT-X-ENDLIST\n";
  std::string tooMany = head;
  // The <= writes one entry more than the limit: a limit of 3 would give 4 fragments. All name the
  // same existing file, so only their number can be the reason for the refusal.
  for (std::size_t i = 0; i <= kMostFragments; ++i) tooMany += "#EXTINF:1,\ns0_000.ts\n";
  struct Case {
    const char* name;
    std::string playlist;
    std::string failure;  // the fail text begins so
  };
  // The oversized playlist is padded with '#', which makes one long comment line, so its size
  // alone is at fault. In the last case the escape \x0b ends at the X because X is no hex digit; a
  // letter from A to F there would become part of the escape.
  const std::vector<Case> cases = {
      {"too large", head + std::string(kMostPlaylistBytes, '#') + "\n" + end, "refused: the playlist is larger"},
      {"too many fragments", tooMany + end, "refused: the playlist lists too many fragments"},
      {"a local file", head + "#EXTINF:1,\nfile:///etc/passwd\n" + end, "refused: a fragment's address"},
      {"a local initialisation section", head + "#EXT-X-MAP:URI=\"file:///etc/hostname\"\n#EXTINF:1,\ns0_000.ts\n" + end,
       "refused: a fragment's address"},
      {"another protocol", head + "#EXTINF:1,\nftp://127.0.0.1/s0_000.ts\n" + end, "refused: a fragment's address"},
      {"a path climbing out", head + "#EXTINF:1,\n../../../../../etc/passwd\n" + end,
       "the source refused an input (HTTP 404)"},
      {"a control character inside an address", head + "#EXTINF:1,\ns0_000.ts\x0bX-Injected: 1\n" + end,
       "refused: a fragment's address"},
  };
  FragmentServer server("hls-ts");
  // All playlists are registered before the first run, since the server reads them without a lock.
  for (std::size_t i = 0; i < cases.size(); ++i) server.playlist("hostile" + std::to_string(i) + ".m3u8", cases[i].playlist);
  const auto outside = std::filesystem::path(dir_.path()).parent_path();
  int counter = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = "140" + std::to_string(++counter);
    const auto events = run(request(id, server.url("hostile" + std::to_string(i) + ".m3u8"), ""));
    ASSERT_EQ(finalMethod(events), "fail");
    // Only the beginning is compared, so the message may go on with details.
    EXPECT_TRUE(finalData(events).starts_with(cases[i].failure)) << finalData(events);
    // Unlike a fetch that was cut off, a refused one keeps no partial file and no record.
    EXPECT_EQ(files(), std::set<std::string>{});
  }
  // Looks one level above the job folder, where a file named after the climbing address could have
  // landed.
  EXPECT_FALSE(std::filesystem::exists(outside / "passwd"));
  EXPECT_FALSE(std::filesystem::exists(outside / "etc"));
}

TEST(PrefetchInputs, ALongInputComesOverSeveralConnectionsAndGoesOnFromEachRangesEnd) {
  TempDir dir;
  // 9,437,189 bytes. The odd 5 keeps the length from dividing evenly into four ranges.
  const std::string body = randomBytes(9 * 1024 * 1024 + 5, 7);
  const std::string small = randomBytes(300'000, 8);
  RangeServer big(body, "\"b1\"");
  RangeServer other(small, "\"s1\"");
  // Multiplied before dividing, in whole numbers: the stall comes at byte 5,662,313.
  big.stallAt(static_cast<std::int64_t>(body.size() * 3 / 5));
  const std::vector<PrefetchInput> inputs = {{big.url(), (dir / "in.video").string()},
                                             {other.url(), (dir / "in.audio").string()}};
  std::vector<double> percents;
  std::int64_t lastTotal = 0;
  PrefetchSettings settings{"https://www.youtube.com/", 1, 4, kPatientRetries};
  settings.progress = [&](double percent) { percents.push_back(percent); };
  settings.bytes = [&](std::int64_t, std::int64_t total) { lastTotal = total; };
  const auto failed = prefetchInputs(inputs, settings);
  ASSERT_EQ(failed.end, PrefetchEnd::failed);
  EXPECT_NE(failed.error.find(kelvo::testing::kSilentWords), std::string::npos) << failed.error;
  const auto record = readPartialRecord(inputs[0].path);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->spans.size(), 4u) << "four ranges at once";
  std::int64_t kept = 0;
  // Adds up what each range has on disk. The ranges stop at different points, so the file's size
  // alone would not tell how much is there.
  for (const auto& span : record->spans) kept += span.written;
  EXPECT_LT(kept, static_cast<std::int64_t>(body.size()));

  big.releaseStalls();
  big.resetCount();
  other.resetCount();
  // The rise checked below holds within one run, so the first run's values must go.
  percents.clear();
  const auto fetched = prefetchInputs(inputs, settings);
  ASSERT_EQ(fetched.end, PrefetchEnd::fetched) << fetched.error;
  EXPECT_TRUE(mediatest::readFile(inputs[0].path) == body);
  EXPECT_TRUE(mediatest::readFile(inputs[1].path) == small);
  // Each range goes on from its own end: had 5,000,000 bytes been kept, exactly 4,437,189 would be
  // sent now.
  EXPECT_EQ(big.bytesServed(), static_cast<std::int64_t>(body.size()) - kept);
  EXPECT_EQ(other.bytesServed(), 0) << "a complete input is not asked for again";
  // The total covers both inputs in full, 9,737,189 bytes, including what was already on disk.
  EXPECT_EQ(lastTotal, static_cast<std::int64_t>(body.size() + small.size()));
  ASSERT_FALSE(percents.empty());
  // Here the fetch alone reaches 100, as no join follows; in composeVideo it stops at 95.
  EXPECT_NEAR(percents.back(), 100, 1e-9);
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
}

// Fragments of uneven sizes, some slow to answer so that those behind them
// come in first, and one past what a connection ahead may hold: whatever the
// number of connections, the file is the fragments end to end, each asked for once.
TEST(FragmentFetch, FragmentsComingAheadLandInTheirPlaceAndEachIsAskedForOnce) {
  constexpr std::size_t kCount = 12;
  std::vector<std::string> bodies;
  // The sizes go round in fives, 1,000 bytes for i = 0 up to 149,000 for i = 4, then 1,000 again.
  // Each body has its own seed, so fragments in the wrong order change the file.
  for (std::size_t i = 0; i < kCount; ++i) bodies.push_back(randomBytes(1000 + 37'000 * (i % 5), 20 + i));
  bodies[7] = randomBytes(kLookAheadBudgetBytes + 100, 99);
  std::string whole;
  for (const auto& body : bodies) whole += body;
  std::mutex mutex;
  std::map<std::size_t, int> asked;
  // Declared after the bodies, the mutex and the counts its handler uses, so it is destroyed
  // before them.
  kelvo::testing::LocalServer server;
  server.routes().Get(R"(/f/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t index = std::stoul(req.matches[1].str());
    {
      const std::lock_guard lock(mutex);
      ++asked[index];
    }
    // Fragments 1, 4, 7 and 10 answer late, so those behind them overtake. The sleep is outside
    // the lock, or it would hold up the other requests as well.
    if (index % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    res.set_content(bodies.at(index), "video/mp2t");
  });
  server.start();
  FragmentList playlist;
  for (std::size_t i = 0; i < kCount; ++i) playlist.fragments.push_back({server.url("/f/" + std::to_string(i)), 1.0});
  playlist.seconds = kCount;

  for (const int connections : {1, 2, 4, 8}) {
    SCOPED_TRACE(connections);
    // A new folder for each number of connections, so that no round finds the file of the one
    // before.
    TempDir dir;
    {
      const std::lock_guard lock(mutex);
      asked.clear();
    }
    const std::string path = (dir / "in.video").string();
    FragmentSettings settings{server.url("/list.m3u8"), 5, kPatientRetries, {}};
    settings.connections = connections;
    const FetchOutcome outcome = fetchFragments(path, playlist, settings);
    ASSERT_EQ(outcome.end, FetchEnd::complete) << outcome.error;
    EXPECT_TRUE(mediatest::readFile(path) == whole);
    const std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (i == 7) {
        // Too large to hold ahead: it may be begun ahead and dropped, then fetched in its turn.
        EXPECT_LE(asked[i], connections > 1 ? 2 : 1);
      } else {
        EXPECT_EQ(asked[i], 1) << "fragment " << i;
      }
    }
  }
}

// A fragment that falls silent ends the fetch as silent once, whether a
// connection ahead or the one writing the file met it: it is not waited out twice.
TEST(FragmentFetch, AFragmentFallenSilentEndsTheFetchOnceAsSilent) {
  std::mutex mutex;
  std::condition_variable released;
  bool closing = false;
  std::map<std::size_t, int> asked;
  kelvo::testing::LocalServer server;
  server.routes().Get(R"(/f/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t index = std::stoul(req.matches[1].str());
    std::unique_lock lock(mutex);
    ++asked[index];
    if (index == 3) {
      // Promises 1000 bytes and sends none, so the client gets an answer and then silence, not a
      // refused request. The provider runs after the handler has returned and released the mutex,
      // so it can lock it itself.
      res.set_content_provider(1000, "video/mp2t", [&](size_t, size_t, httplib::DataSink&) {
        std::unique_lock wait(mutex);
        released.wait(wait, [&] { return closing; });
        return false;
      });
      return;
    }
    res.set_content(randomBytes(5000, static_cast<unsigned>(index)), "video/mp2t");
  });
  server.start();
  FragmentList playlist;
  for (std::size_t i = 0; i < 8; ++i) playlist.fragments.push_back({server.url("/f/" + std::to_string(i)), 1.0});
  playlist.seconds = 8;
  for (const int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    TempDir dir;
    {
      const std::lock_guard lock(mutex);
      asked.clear();
    }
    FragmentSettings settings{server.url("/list.m3u8"), 1, kPatientRetries, {}};
    settings.connections = connections;
    const FetchOutcome outcome = fetchFragments((dir / "in.video").string(), playlist, settings);
    EXPECT_EQ(outcome.end, FetchEnd::failed);
    EXPECT_TRUE(outcome.timedOut) << outcome.error;
    const std::lock_guard lock(mutex);
    // Asked for once although the settings allow retries: silence is not tried again, neither by
    // the same connection nor by the one writing the file.
    EXPECT_EQ(asked[3], 1);
  }
  {
    const std::lock_guard lock(mutex);
    // Wakes the providers left waiting by both rounds, before the server is destroyed. The loop
    // above uses only EXPECT checks for this reason: a failed ASSERT would return without reaching
    // this point.
    closing = true;
  }
  released.notify_all();
}

}  // namespace
}  // namespace kelvo::media
