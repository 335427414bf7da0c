// Merge jobs as store rows, on SQLite and on PostgreSQL alike: one row per
// job, each claimed by one worker at a time, taken over when its lease ends,
// never claimed once finished; and the secrets every instance shares.
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/store/open_store.h"
#include "service/support/store_fixture.h"
#include "service/support/test_database.h"
#include "service/support/together.h"

namespace kelvo::service::store {
namespace {

using kelvo::testing::Backend;
using kelvo::testing::TestDatabase;
using kelvo::testing::together;

// The params text is opaque to these tests; it only has to come back unchanged from a claim. An
// empty vanishedFile says that no file is reported missing.
NewMergeJob merge(CustomerId customer, const std::string& jobId, const std::string& quality,
                  std::int64_t queuedAt = 100, const std::string& vanishedFile = "") {
  return {customer, jobId, quality, "cGFyYW1z", queuedAt, vanishedFile};
}

class MergeRows : public kelvo::testing::StoreTest {
 protected:
  // A missing row reads as "(none)", so a test can tell a forgotten job from one in any real
  // state.
  std::string stateOf(CustomerId customer, const std::string& jobId, const std::string& quality) {
    const auto row = store().mergeJob(customer, jobId, quality);
    return row ? row->state : "(none)";
  }
};

TEST_P(MergeRows, TheSameJobAskedTwiceIsOneRowUntilItFailsOrItsFileVanishes) {
  EXPECT_TRUE(store().enqueueMerge(merge(1, "100", "720p")));
  EXPECT_FALSE(store().enqueueMerge(merge(1, "100", "720p"))) << "queued already";
  EXPECT_TRUE(store().enqueueMerge(merge(1, "100", "480p"))) << "another quality";
  EXPECT_TRUE(store().enqueueMerge(merge(2, "100", "720p"))) << "another customer";
  // Customer, job id and quality together make the job. Of the four requests one repeated all
  // three, so three rows remain.
  EXPECT_EQ(database().number("SELECT count(*) FROM merge_jobs"), 3);
  EXPECT_EQ(store().countQueuedMerges(), 3);

  // Claimed in the order they came.
  const auto first = store().claimMerge("a-1", 1000, 2000);
  // All three rows carry the queue time 100, so this also checks that among equals the one put in
  // first is claimed first. The two numbers of a claim are the present time and the time its lease
  // ends.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->customer, 1);
  EXPECT_EQ(first->jobId, "100");
  EXPECT_EQ(first->quality, "720p");
  EXPECT_EQ(first->params, "cGFyYW1z");
  EXPECT_EQ(first->state, "running");
  // The attempt is counted when the row is claimed, not when it finishes.
  EXPECT_EQ(first->attempts, 1);
  EXPECT_FALSE(store().enqueueMerge(merge(1, "100", "720p"))) << "running";

  ASSERT_TRUE(store().finishMerge(first->id, "a-1", true, "f1.mp4", "", 1500));
  EXPECT_FALSE(store().enqueueMerge(merge(1, "100", "720p"))) << "succeeded and its file is there";
  // A succeeded job is queued again only if the file reported missing is the one its row names.
  // Neither "" nor "other.mp4" is "f1.mp4", so an outdated report cannot throw away a finished
  // result.
  EXPECT_FALSE(store().enqueueMerge(merge(1, "100", "720p", 100, "other.mp4"))) << "a different file vanished";
  const auto done = store().mergeJob(1, "100", "720p");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "succeeded");
  EXPECT_EQ(done->fileName, "f1.mp4");
  EXPECT_EQ(done->finishedAt, 1500);

  EXPECT_TRUE(store().enqueueMerge(merge(1, "100", "720p", 3000, "f1.mp4"))) << "its file vanished";
  const auto again = store().mergeJob(1, "100", "720p");
  ASSERT_TRUE(again);
  // Queuing again clears the outcome of the last run, file name and attempts included, and takes
  // the new queue time, but keeps the id.
  EXPECT_EQ(again->state, "queued");
  EXPECT_EQ(again->fileName, "");
  EXPECT_EQ(again->attempts, 0);
  EXPECT_EQ(again->queuedAt, 3000);
  EXPECT_EQ(again->id, first->id) << "still the one row";

  const auto second = store().claimMerge("a-2", 1000, 2000);
  // The requeued job now stands at 3000, behind the two still waiting at 100. The checks below
  // take the job's key from the claimed row rather than spell out which of them it is.
  ASSERT_TRUE(second);
  ASSERT_TRUE(store().finishMerge(second->id, "a-2", false, "", "the source is gone", 1600));
  EXPECT_EQ(store().mergeJob(second->customer, second->jobId, second->quality)->result, "the source is gone");
  // A failed job has no file to lose, so a plain request is enough to queue it again.
  EXPECT_TRUE(store().enqueueMerge(merge(second->customer, second->jobId, second->quality))) << "failed: again";
  EXPECT_EQ(database().number("SELECT count(*) FROM merge_jobs"), 3);
  EXPECT_EQ(store().mergeJob(9, "100", "720p"), std::nullopt);
}

TEST_P(MergeRows, TwoClaimersNeverGetTheSameRow) {
  constexpr int kRows = 40;
  constexpr int kClaimers = 6;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(store().enqueueMerge(merge(1, std::to_string(i), "q", i)));
  std::vector<std::unique_ptr<Store>> stores;
  // Claimers 0, 2 and 4 open a store of their own while 1, 3 and 5 share the fixture's. Rows are
  // thus fought over both between stores and between threads within one.
  for (int i = 0; i < kClaimers; ++i) stores.push_back(i % 2 == 0 ? another() : nullptr);

  std::mutex mutex;
  std::vector<std::int64_t> claimed;
  together(kClaimers, [&](int i) {
    Store& mine = stores[static_cast<size_t>(i)] ? *stores[static_cast<size_t>(i)] : store();
    const std::string owner = "claimer-" + std::to_string(i);
    // Each claimer goes on until nothing is left. The time stays at 1000 and leases run to 60000,
    // so no lease ends meanwhile and a row that turns up twice was really given out twice.
    while (const auto row = mine.claimMerge(owner, 1000, 60'000)) {
      EXPECT_EQ(row->owner, owner);
      const std::lock_guard lock(mutex);
      claimed.push_back(row->id);
    }
  });
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kRows));
  // The size alone would not do: one row claimed twice and another missed still make 40 entries,
  // but only 39 different ids.
  EXPECT_EQ(std::set<std::int64_t>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(database().number("SELECT count(*) FROM merge_jobs WHERE state = 'running' AND attempts = 1"), kRows);
}

TEST_P(MergeRows, AnExpiredLeaseIsTakenOverAndTheFormerHolderCanNoLongerFinish) {
  ASSERT_TRUE(store().enqueueMerge(merge(1, "7", "720p")));
  // The times below follow this lease: held until 2000, it refuses a claim at 1999; renewed until
  // 3000, it refuses one at 2500, which the first lease would have let through; at 3001 it is
  // taken over.
  const auto dead = store().claimMerge("dead-1", 1000, 2000);
  ASSERT_TRUE(dead);
  const auto other = another();
  EXPECT_FALSE(other->claimMerge("live-1", 1999, 5000)) << "the lease still holds";
  EXPECT_TRUE(store().renewMerge(dead->id, "dead-1", 3000));
  EXPECT_FALSE(other->claimMerge("live-1", 2500, 5000)) << "renewed";
  EXPECT_FALSE(other->renewMerge(dead->id, "live-1", 9000)) << "only the holder renews";

  const auto taken = other->claimMerge("live-1", 3001, 6000);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, dead->id);
  // Taking over counts as a further attempt: one for the dead holder, one for the new.
  EXPECT_EQ(taken->attempts, 2);
  EXPECT_EQ(taken->owner, "live-1");
  EXPECT_EQ(taken->leaseUntil, 6000);

  // The row now belongs to live-1, so the former holder can neither extend, finish nor hand it
  // back. A worker that wakes up late must take these refusals as the loss of its job, and its
  // late.mp4 never reaches the row.
  EXPECT_FALSE(store().renewMerge(dead->id, "dead-1", 9000));
  EXPECT_FALSE(store().finishMerge(dead->id, "dead-1", true, "late.mp4", "", 3500));
  EXPECT_FALSE(store().releaseMerge(dead->id, "dead-1"));
  EXPECT_EQ(stateOf(1, "7", "720p"), "running");
  ASSERT_TRUE(other->finishMerge(taken->id, "live-1", true, "f.mp4", "", 3600));
  // Even the rightful holder cannot finish twice: the row is no longer running, and the first
  // outcome stands.
  EXPECT_FALSE(other->finishMerge(taken->id, "live-1", false, "", "twice", 3700)) << "finished once";
  EXPECT_EQ(store().mergeJob(1, "7", "720p")->fileName, "f.mp4");
}

TEST_P(MergeRows, FinishedRowsAreNeverClaimedAndHandedBackOnesAreAtOnce) {
  // The queue times 1, 2 and 3 fix the order of claims, so that one, two and three are jobs "1",
  // "2" and "3".
  ASSERT_TRUE(store().enqueueMerge(merge(1, "1", "a", 1)));
  ASSERT_TRUE(store().enqueueMerge(merge(1, "2", "a", 2)));
  ASSERT_TRUE(store().enqueueMerge(merge(1, "3", "a", 3)));
  const auto one = store().claimMerge("w-1", 10, 20);
  const auto two = store().claimMerge("w-2", 10, 20);
  const auto three = store().claimMerge("w-3", 10, 20);
  ASSERT_TRUE(one && two && three);
  ASSERT_TRUE(store().finishMerge(one->id, "w-1", true, "x.mp4", "", 11));
  ASSERT_TRUE(store().finishMerge(two->id, "w-2", false, "", "broken", 11));
  ASSERT_TRUE(store().releaseMerge(three->id, "w-3"));
  EXPECT_EQ(store().countQueuedMerges(), 1);

  // The time is 12 and the lease was to run until 20, so only the handing back can have made this
  // row free.
  const auto back = store().claimMerge("w-4", 12, 20);
  ASSERT_TRUE(back) << "a handed-back row waits for no lease";
  EXPECT_EQ(back->id, three->id);
  // The first claim and this one leave the count at 1, where a takeover after a lapsed lease would
  // show 2.
  EXPECT_EQ(back->attempts, 1) << "handing back is not a failed attempt";
  ASSERT_TRUE(store().finishMerge(back->id, "w-4", true, "y.mp4", "", 13));
  // A time far beyond every lease: were finished rows judged by their lease alone, one would be
  // claimed here.
  EXPECT_FALSE(store().claimMerge("w-5", 1'000'000'000, 1'000'000'100));

  // Finished rows go once old; a running one stays whatever its age.
  ASSERT_TRUE(store().enqueueMerge(merge(1, "4", "a", 0)));
  ASSERT_TRUE(store().claimMerge("w-6", 14, 20));
  // Jobs "1" and "2" finished at 11, before the limit of 12, and go; job "3" finished at 13 and
  // stays until the later call. Job "4" is running and outlasts both, though it was queued at 0
  // and its lease ended at 20.
  EXPECT_EQ(store().forgetMerges(12), 2);
  EXPECT_EQ(stateOf(1, "3", "a"), "succeeded");
  EXPECT_EQ(stateOf(1, "1", "a"), "(none)");
  EXPECT_EQ(store().forgetMerges(1'000'000), 1);
  EXPECT_EQ(stateOf(1, "4", "a"), "running");
}

TEST_P(MergeRows, HistoryRecordsOfTheUidMoveAndOthersStay) {
  const CustomerId me = store().createCustomer({"me@example.com", "", "", "h", "", "", 1}).value();
  const CustomerId other = store().createCustomer({"other@example.com", "", "", "h", "", "", 1}).value();
  const auto add = [&](CustomerId customer, const std::string& uid) {
    return store().addJob({0, customer, uid, "http://127.0.0.1/" + uid, "", "", "VIDEO_DOWNLOAD", 2, "{}", 5, 6});
  };
  const auto mine = add(me, "123456789012345678");
  const auto othersSameUid = add(other, "123456789012345678");
  const auto mineOther = add(me, "999");
  // The answer is the number of records changed. Two customers have a record of this uid, so a
  // result of 1 shows that the customer is part of the match.
  EXPECT_EQ(store().setJobStatus(me, "123456789012345678", 1, 50), 1);
  EXPECT_EQ(store().setJobStatus(me, "nothing", 3, 60), 0);
  EXPECT_EQ(store().job(me, mine)->status, 1);
  EXPECT_EQ(store().job(me, mine)->endedAt, 50);
  // Only the status and the end time move; the stored result is left as it was.
  EXPECT_EQ(store().job(me, mine)->result, "{}");
  EXPECT_EQ(store().job(other, othersSameUid)->status, 2);
  EXPECT_EQ(store().job(me, mineOther)->status, 2);
}

TEST_P(MergeRows, TheFirstSecretKeptIsTheOneEveryInstanceGets) {
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(another());
  std::mutex mutex;
  std::set<std::string> seen;
  together(4, [&](int i) {
    // Each store offers a candidate of its own at the same time, but the value to use is the one
    // returned, which may be another's.
    const std::string kept = stores[static_cast<size_t>(i)]->keepSecret("link", "candidate " + std::to_string(i));
    const std::lock_guard lock(mutex);
    seen.insert(kept);
  });
  ASSERT_EQ(seen.size(), 1u);
  // Any of the four may win the race, so only the common beginning can be checked.
  EXPECT_TRUE(seen.begin()->starts_with("candidate "));
  EXPECT_EQ(store().keepSecret("link", "late"), *seen.begin());
  // Secrets are kept by name: the one under "link" does not stand in the way of a first one under
  // "other".
  EXPECT_EQ(store().keepSecret("other", "own"), "own");
}

TEST_P(MergeRows, ADatabaseOfTheFirstSchemaIsBroughtUpKeepingItsRecords) {
  auto old = kelvo::testing::TestDatabase::make(GetParam());
  old->loadFirstSchema();
  // The version to reach is read from the fixture's own database, so this test needs no change
  // when the schema grows.
  const auto latest = database().number("SELECT version FROM schema_version");

  // Opening the store is what brings the old database up; no separate step is called.
  const auto upgraded = openStore(old->url());
  EXPECT_EQ(old->number("SELECT version FROM schema_version"), latest);
  const CustomerId me = upgraded->customerByName("me@example.com")->id;
  EXPECT_EQ(me, 1);
  // The customer and the four history records come with the first schema's data and must survive
  // the change.
  EXPECT_EQ(upgraded->jobs(me, {}, 0, 20).count, 4);
  // Queuing a merge and keeping a secret show that the upgraded database can be written to as
  // well, not just that its version number moved.
  EXPECT_TRUE(upgraded->enqueueMerge(merge(me, "1", "a")));
  EXPECT_EQ(upgraded->keepSecret("link", "k"), "k");
}

INSTANTIATE_TEST_SUITE_P(Both, MergeRows, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) { return kelvo::testing::backendName(info.param); });

}  // namespace
}  // namespace kelvo::service::store
