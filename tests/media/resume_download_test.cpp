// The direct download going on from what it already has: after a dropped
// connection within one run, after a run that ended half-way, over several
// connections at once; against a server on 127.0.0.1 that counts what it sends.
#include <gtest/gtest.h>

#include <random>

#include "app/job_inputs.h"
#include "config/config.h"
#include "media/direct_download.h"
#include "media/partial_output.h"
#include "media/range_reply.h"
#include "media/resumable_partial.h"
#include "media_support.h"
#include "range_server.h"

namespace kelvo::media {
namespace {

using namespace std::chrono_literals;
using mediatest::EventLog;
using mediatest::Payload;
using mediatest::RangeServer;
using mediatest::randomBytes;
using mediatest::TempDir;

// Three delays allow three further tries, so a source that never gets past one point is asked 1 +
// 3 = 4 times before the job fails. The delays are milliseconds so that a failing run costs the
// test next to nothing.
const RetryDelays kQuickRetries = {1ms, 2ms, 4ms};

// A missing file gives -1 where an empty one gives 0, so an expected size also proves that the
// file is there.
std::int64_t sizeOf(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

// Members are initialised in the order they are declared: `output_` is built from `dir_` and
// `partial_` from `output_`, so the order must stay. GoogleTest makes a new fixture for each test,
// but the cases looped over inside one test share the directory.
class ResumeDownload : public ::testing::Test {
 protected:
  TempDir dir_;
  const std::string output_ = dir_ / "42_1080p.mp4";
  const std::string partial_ = downloadPartialPath(output_);

  // Runs the whole job on the calling thread and returns its events up to the final one.
  // GoogleTest allows one stdout capture at a time, so this must not overlap another `runJob` or
  // the transfer in `stopWhenStalled`.
  std::vector<Payload> runJob(const std::string& url, int connections, std::shared_ptr<JobControl> control = {}) {
    EventLog events;
    // The id and quality must agree with the file name in `output_`, since the tests look for the
    // job's result there.
    DownloadRequest request{"42", "1080p", url, dir_.path(), 5};
    request.connections = connections;
    request.retryDelays = kQuickRetries;
    request.control = std::move(control);
    ::testing::internal::CaptureStdout();
    downloadFileJob(request);
    ::testing::internal::GetCapturedStdout();
    return events.untilFinal();
  }

  // Any count of final events other than one comes back as text such as "finals: 2", so comparing
  // with "success" or "fail" also checks that the job ended exactly once.
  static std::string finalMethod(const std::vector<Payload>& events) {
    const auto finals = mediatest::finals(events);
    return finals.size() == 1 ? finals[0].method() : "finals: " + std::to_string(finals.size());
  }

  // As a program killed in the middle leaves it: the transfer ended once it
  // had `kept` bytes, where the server fell silent, its partial file and
  // record in place.
  void stopWhenStalled(RangeServer& server, std::int64_t kept, std::int64_t total, int connections) {
    std::stop_source stop;
    // Atomic because the progress callback writes it on the transfer's thread while this one polls
    // it.
    std::atomic<double> reached = 0;
    TransferOptions options;
    options.connections = connections;
    options.retryDelays = kQuickRetries;
    options.stop = stop.get_token();
    // The thread borrows `options`, `reached` and the server by reference, so it has to be joined
    // before any of them goes away.
    std::jthread run([&] {
      ::testing::internal::CaptureStdout();
      downloadFileAndSave(server.url(), output_, [&](double percent) { reached = percent; }, options);
      ::testing::internal::GetCapturedStdout();
    });
    // Progress comes in percent, so the byte count is converted: 1,800,000 of 3,000,000 gives 60.
    // The comparisons allow 1e-9 for rounding in the division.
    const double silentAt = 100.0 * static_cast<double>(kept) / static_cast<double>(total);
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (reached < silentAt - 1e-9 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    // Stopping through the token leaves the partial file and its record on disk, unlike a
    // `JobControl` cancel, which removes them. It is requested even when the wait timed out, or
    // the join could wait on a silent server.
    stop.request_stop();
    run.join();
    // Checked only after the join, so a failure leaves no transfer running. A fatal assertion
    // returns from this helper alone; the caller has to look at `HasFatalFailure` itself.
    ASSERT_GE(reached, silentAt - 1e-9);
  }
};

// An empty `etag` or `lastModified` means that the server leaves that header out of its replies.
struct Validators {
  const char* etag;
  const char* lastModified;
  const char* ifRange;  // what the client should guard its range with
};

TEST_F(ResumeDownload, ADroppedConnectionIsTriedAgainFromWhereItGot) {
  const std::vector<Validators> cases = {
      {"\"v1\"", "", "\"v1\""},
      {"", "Tue, 15 Dec 2026 08:00:00 GMT", "Tue, 15 Dec 2026 08:00:00 GMT"},
      {"W/\"v1\"", "Tue, 15 Dec 2026 08:00:00 GMT", "Tue, 15 Dec 2026 08:00:00 GMT"},  // a weak ETag is no use
  };
  const std::string body = randomBytes(3'000'000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifRange);
    // The cases share one directory, so the previous result must go or it could pass for this
    // one's.
    std::filesystem::remove(output_);
    RangeServer server(body, c.etag);
    server.lastModified(c.lastModified);
    // The fault applies once. The retry begins exactly at this offset and would meet the fault
    // again if it were not used up.
    server.dropAt(1'200'000);  // 40 %

    const auto events = runJob(server.url(), 4);

    EXPECT_EQ(finalMethod(events), "success");
    EXPECT_TRUE(mediatest::readFile(output_) == body);
    // 1,200,000 bytes before the drop and 1,800,000 after it; starting over would make the count
    // 4,200,000.
    EXPECT_EQ(server.bytesServed(), 3'000'000) << "only the remainder is fetched again";
    const auto asked = server.requests();
    // Four connections are allowed, but a body below `kSegmentedMinBytes` is read over one: the
    // first request and its continuation.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].range, "bytes=1200000-2999999");
    EXPECT_EQ(asked[1].ifRange, c.ifRange);
    EXPECT_FALSE(std::filesystem::exists(partial_));
    EXPECT_FALSE(std::filesystem::exists(recordPathOf(partial_)));
  }
}

TEST_F(ResumeDownload, AConnectionThatKeepsDroppingFailsOnceAndTheNextStartGoesOnFromIt) {
  const std::string body = randomBytes(3'000'000, 2);
  RangeServer server(body, "\"v1\"");
  server.dropAt(1'200'000, -1);

  const auto failed = runJob(server.url(), 1);
  EXPECT_EQ(finalMethod(failed), "fail");
  // Each retry asks from byte 1,200,000, where the fault still applies, and gets no body at all.
  // The tries run out and the partial file stays at that size.
  EXPECT_EQ(server.requests().size(), 1u + kQuickRetries.size());
  EXPECT_FALSE(std::filesystem::exists(output_));
  EXPECT_EQ(sizeOf(partial_), 1'200'000);
  const auto record = readPartialRecord(partial_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->validator, "\"v1\"");
  EXPECT_EQ(record->url, server.url());

  // Clears all the server's faults, the repeated drop included, not only stalls.
  server.releaseStalls();  // the source is back
  server.resetCount();
  EXPECT_EQ(finalMethod(runJob(server.url(), 1)), "success");
  EXPECT_TRUE(mediatest::readFile(output_) == body);
  EXPECT_EQ(server.bytesServed(), 1'800'000);
}

struct StoppedRun {
  const char* name;
  std::size_t size;
  int connections;
};

TEST_F(ResumeDownload, ARunEndedAt60PercentIsFollowedByOneThatFetchesOnlyTheRest) {
  // The odd 3 bytes make the second size indivisible by four, so the last range is longer than the
  // others.
  const std::vector<StoppedRun> runs = {
      {"one connection", 3'000'000, 1},
      {"four connections", 12 * 1024 * 1024 + 3, 4},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::filesystem::remove(output_);
    const std::string body = randomBytes(run.size, 3);
    RangeServer server(body, "\"v1\"");
    const auto total = static_cast<std::int64_t>(run.size);
    // The stalls have to fall inside the ranges the download itself chooses: equal shares, with
    // the remainder in the last. For 12,582,915 bytes over four, a share is 3,145,728 and the last
    // range holds 3,145,731.
    const std::int64_t share = total / run.connections;
    std::int64_t kept = 0;
    for (int i = 0; i < run.connections; ++i) {
      const std::int64_t end = i + 1 == run.connections ? total : share * (i + 1);
      // Three fifths into this range. The first of four falls silent at 1,887,436, and over all
      // four `kept` adds up to 7,549,746 bytes.
      const std::int64_t at = share * i + (end - share * i) * 3 / 5;
      server.stallAt(at);
      kept += at - share * i;
    }
    stopWhenStalled(server, kept, total, run.connections);
    // Without this the test would go on after a failed wait and report misleading errors about the
    // files.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::exists(partial_));
    ASSERT_TRUE(readPartialRecord(partial_));
    EXPECT_FALSE(std::filesystem::exists(output_));

    server.releaseStalls();
    server.resetCount();
    // `resetCount` clears the byte count but not the list of requests, so the second run's
    // requests are told apart by position.
    const std::size_t askedBefore = server.requests().size();
    EXPECT_EQ(finalMethod(runJob(server.url(), run.connections)), "success");
    EXPECT_TRUE(mediatest::readFile(output_) == body);
    EXPECT_EQ(server.bytesServed(), total - kept);
    const auto asked = server.requests();
    // One request for each unfinished range: the record is enough to go on from, with no extra
    // request to learn the size first.
    EXPECT_EQ(asked.size() - askedBefore, static_cast<std::size_t>(run.connections));
    for (std::size_t i = askedBefore; i < asked.size(); ++i) EXPECT_EQ(asked[i].ifRange, "\"v1\"");
    EXPECT_FALSE(std::filesystem::exists(recordPathOf(partial_)));
  }
}

// With a validator, the If-Range no longer matches and the server answers 200 with the new body,
// after which the client asks again from 0. Without one there is no record to continue from. The
// new body is shorter than the old, so stale bytes left past its end would show in the comparison.
TEST_F(ResumeDownload, AChangedFileOrOneWithoutAValidatorIsFetchedFromItsStart) {
  const std::string before = randomBytes(3'000'000, 4);
  const std::string after = randomBytes(2'500'000, 5);
  for (const std::string etag : {"\"v1\"", ""}) {
    SCOPED_TRACE("validator " + etag);
    RangeServer server(before, etag);
    server.dropAt(1'200'000, -1);
    EXPECT_EQ(finalMethod(runJob(server.url(), 1)), "fail");
    // A partial without a validator gets no record, because a later run could not tell whether the
    // source is still the same file.
    EXPECT_EQ(std::filesystem::exists(recordPathOf(partial_)), !etag.empty());

    server.replace(after, etag.empty() ? "" : "\"v2\"");
    server.releaseStalls();
    server.resetCount();
    const std::size_t askedBefore = server.requests().size();
    EXPECT_EQ(finalMethod(runJob(server.url(), 1)), "success");
    EXPECT_TRUE(mediatest::readFile(output_) == after);
    const auto asked = server.requests();
    ASSERT_GE(asked.size(), askedBefore + 1);
    EXPECT_EQ(asked.back().range, "bytes=0-") << "begun again from the start";
    EXPECT_EQ(asked.back().ifRange, "");
    if (!etag.empty()) {
      EXPECT_EQ(asked[askedBefore].ifRange, "\"v1\"") << "asked to go on first, and refused";
    }
  }
}

TEST_F(ResumeDownload, SeveralConnectionsGiveTheSameBytesForEverySizeAndCount) {
  // Just below the threshold, exactly on it, and 13,631,493 bytes, which leaves one byte over when
  // split by 2, 4 or 7.
  const std::vector<std::size_t> sizes = {kSegmentedMinBytes - 1, kSegmentedMinBytes, 13 * 1024 * 1024 + 5};
  for (const std::size_t size : sizes) {
    const std::string body = randomBytes(size, static_cast<unsigned>(size));
    for (const int connections : {1, 2, 3, 4, 7}) {
      SCOPED_TRACE(std::to_string(size) + " bytes over " + std::to_string(connections));
      std::filesystem::remove(output_);
      RangeServer server(body, "\"v1\"");
      const auto events = runJob(server.url(), connections);
      ASSERT_EQ(finalMethod(events), "success");
      EXPECT_TRUE(mediatest::readFile(output_) == body);
      const bool segmented = connections > 1 && static_cast<std::int64_t>(size) >= kSegmentedMinBytes;
      EXPECT_EQ(server.requests().size(), segmented ? static_cast<std::size_t>(connections) : 1u);
      // Starting at 0 with a strict comparison means that progress never repeats or goes back,
      // even when several connections add to it, and that no event reports 0.
      double last = 0;
      for (const auto& event : events) {
        if (event.method() != "progress") continue;
        EXPECT_GT(event.json["data"].get<double>(), last);
        last = event.json["data"].get<double>();
      }
      EXPECT_EQ(last, 100.0);
    }
  }
}

TEST_F(ResumeDownload, AServerThatIgnoresRangesIsReadOverOneConnectionAndFromTheStartAgain) {
  const std::string body = randomBytes(12 * 1024 * 1024, 6);
  RangeServer server(body, "\"v1\"");
  server.ignoreRanges();
  server.dropAt(5'000'000);

  EXPECT_EQ(finalMethod(runJob(server.url(), 4)), "success");
  EXPECT_TRUE(mediatest::readFile(output_) == body);
  // The first reply shows that ranges are not honoured, so no further connections are opened; the
  // second request is the retry after the drop.
  EXPECT_EQ(server.requests().size(), 2u);
  // The retry gets the body from byte 0 again: 5,000,000 + 12,582,912 = 17,582,912 bytes.
  EXPECT_EQ(server.bytesServed(), 5'000'000 + static_cast<std::int64_t>(body.size()));
  EXPECT_FALSE(std::filesystem::exists(recordPathOf(partial_)));
}

TEST_F(ResumeDownload, ARangeThatDropsIsTriedAgainAndOneThatKeepsDroppingFailsTheJobOnce) {
  const std::string body = randomBytes(12 * 1024 * 1024, 7);
  const std::int64_t share = static_cast<std::int64_t>(body.size()) / 4;
  // With shares of 3,145,728 bytes the third range is 6,291,456 to 9,437,183 and the drop comes at
  // 7,864,320.
  const std::int64_t dropAt = share * 2 + share / 2;  // half-way through the third range
  {
    RangeServer server(body, "\"v1\"");
    // Limited to replies beginning at the third range or later: a reply from 0 to the end of the
    // body also contains this offset and could take the single drop.
    server.dropAt(dropAt, 1, share * 2);
    EXPECT_EQ(finalMethod(runJob(server.url(), 4)), "success");
    EXPECT_TRUE(mediatest::readFile(output_) == body);
    const auto asked = server.requests();
    const std::string again = "bytes=" + std::to_string(dropAt) + "-" + std::to_string(share * 3 - 1);
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.range == again; }))
        << "the third range goes on from where it dropped";
    // Four ranges and one continuation; the other three are not asked for again.
    EXPECT_EQ(asked.size(), 5u);
  }
  std::filesystem::remove(output_);
  {
    RangeServer server(body, "\"v1\"");
    server.dropAt(dropAt, -1, share * 2);
    const auto events = runJob(server.url(), 4);
    EXPECT_EQ(finalMethod(events), "fail");
    EXPECT_EQ(mediatest::finals(events).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(output_));
    const auto record = readPartialRecord(partial_);
    ASSERT_TRUE(record) << "what the ranges got stays for the next start";
    ASSERT_EQ(record->spans.size(), 4u);
    // Spans are in file order and `written` counts from the span's own start: 7,864,320 -
    // 6,291,456 = 1,572,864.
    EXPECT_EQ(record->spans[2].written, dropAt - share * 2);
  }
}

TEST_F(ResumeDownload, ACancelDuringSeveralConnectionsEndsAtOnceAndLeavesNothing) {
  const std::string body = randomBytes(12 * 1024 * 1024, 8);
  RangeServer server(body, "\"v1\"");
  const std::int64_t share = static_cast<std::int64_t>(body.size()) / 4;
  // Each range holds one stall at its middle, so all four connections are waiting on a silent
  // server when the cancel comes.
  for (int i = 0; i < 4; ++i) server.stallAt(share * i + share / 2);
  const auto control = std::make_shared<JobControl>();
  std::vector<Payload> events;
  // `events` belongs to the job's thread until the join and must not be read before it.
  std::jthread job([&] { events = runJob(server.url(), 4, control); });
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (server.stalled() < 4 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
  // Not a fatal assertion: returning here would leave the destructor of `job` waiting for a job
  // that nobody cancelled.
  EXPECT_EQ(server.stalled(), 4);
  EXPECT_TRUE(control->cancel("Cancelled"));
  job.join();

  const auto finals = mediatest::finals(events);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].method(), "fail");
  EXPECT_EQ(finals[0].json["data"], "Cancelled");
  // Nothing may follow the final event, not even late progress from one of the connections.
  EXPECT_EQ(events.back().text, finals[0].text);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << "no partial file, no record";
}

TEST_F(ResumeDownload, TheStartSweepKeepsAPartialThatCanBeContinued) {
  dir_.write("1_720p.mp4.tmp", "half");
  dir_.write("1_720p.mp4.tmp.resume", "{}");
  dir_.write("2_720p.mp4.kelvo-part", "a merge cut short");
  dir_.write("1_720p.mp4.tmp.resume.kelvo-part", "{\"url\":");  // a record's replacement cut short
  // The ending decides: both names in `.kelvo-part` go, even the one that contains `.tmp.resume`,
  // while the partial and its record stay.
  EXPECT_EQ(removeLeftoverPartials(dir_.path()), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "1_720p.mp4.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "1_720p.mp4.tmp.resume"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "2_720p.mp4.kelvo-part"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "1_720p.mp4.tmp.resume.kelvo-part"));
}

TEST(DownloadConnections, TheSettingIsTakenWithinItsBoundsAndOtherwiseTheDefault) {
  // Numbers above the maximum are cut to it, while those below 1 fall back to the default. Text
  // that is not wholly a number, a leading space included, counts as no setting.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", kDefaultConnections}, {"1", 1},   {"8", 8},   {"16", 16}, {"17", kMaxConnections}, {"0", kDefaultConnections},
      {"-2", kDefaultConnections}, {"3x", kDefaultConnections}, {"two", kDefaultConnections}, {" 2", kDefaultConnections},
  };
  // The configuration outlives this test, so the old value is put back at the end. The checks in
  // between are not fatal, so that line is always reached.
  const std::string before = config::get("download_connections");
  for (const auto& [text, connections] : cases) {
    config::SetConfig("download_connections", text);
    EXPECT_EQ(app::downloadRequest("1", "http://127.0.0.1/x", "720p").connections, connections) << "'" << text << "'";
  }
  config::SetConfig("download_connections", before);
}

TEST(ContentRange, ReadsTheFormsAServerSends) {
  struct Case {
    const char* text;
    bool valid;
    std::int64_t first, last, total;
  };
  // The last position is inclusive, so 0-99 is all of 100 bytes and 0-100 is one too many. A total
  // of `*` is read as -1, and the zeros in the invalid rows are never compared.
  const std::vector<Case> cases = {
      {"bytes 0-99/100", true, 0, 99, 100},
      {"bytes 100-199/*", true, 100, 199, -1},
      {"bytes 5-4/100", false, 0, 0, 0},
      {"bytes 0-100/100", false, 0, 0, 0},
      {"bytes */100", false, 0, 0, 0},
      {"items 0-1/2", false, 0, 0, 0},
      {"bytes 0-1/2x", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto range = parseContentRange(c.text);
    // Fatal, because a wrongly empty result must not reach the dereferences below.
    ASSERT_EQ(range.has_value(), c.valid) << c.text;
    if (!range) continue;
    EXPECT_EQ(range->first, c.first) << c.text;
    EXPECT_EQ(range->last, c.last) << c.text;
    EXPECT_EQ(range->total, c.total) << c.text;
  }
}

}  // namespace
}  // namespace kelvo::media
