// Ending every running job at once, as closing the window does: each job is
// cancelled once, and the wait returns only when the last job's task has let go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "media/running_jobs.h"

namespace kelvo::media {
namespace {

TEST(RunningJobs, CancelAllCancelsEachRunningJobOnceAndTheWaitEndsWithTheLastTask) {
  RunningJobs jobs;
  std::vector<std::shared_ptr<JobControl>> tasks = {jobs.add("1", "720p"), jobs.add("1", "360p"), jobs.add("2", "")};
  // One job has already reported its own outcome: it is not cancelled, though still listed.
  ASSERT_TRUE(tasks[1]->claimOwnOutcome());

  EXPECT_EQ(jobs.cancelAll("Cancelled"), 2u);
  EXPECT_TRUE(tasks[0]->cancelled());
  EXPECT_FALSE(tasks[1]->cancelled());
  EXPECT_EQ(tasks[2]->cancelText(), "Cancelled");
  EXPECT_EQ(jobs.cancelAll("again"), 0u) << "a job is cancelled once";
  EXPECT_EQ(jobs.count(), 3u);

  std::atomic<bool> released = false;
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tasks.resize(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    tasks.clear();
  });
  jobs.waitUntilNone();
  EXPECT_TRUE(released) << "the wait ended while a job was still listed";
  EXPECT_EQ(jobs.count(), 0u);
  ending.join();
}

TEST(RunningJobs, WaitingWithNoJobReturnsAtOnce) {
  const RunningJobs jobs;
  EXPECT_EQ(jobs.cancelAll("Cancelled"), 0u);
  jobs.waitUntilNone();
  EXPECT_EQ(jobs.count(), 0u);
}

}  // namespace
}  // namespace kelvo::media
