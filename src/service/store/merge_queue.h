#pragma once
// Remote merges as rows any instance's workers can claim.
#include <cstdint>
#include <optional>
#include <string>

#include "service/ids.h"

namespace kelvo::service::store {

// One remote merge. Lease times are milliseconds since 1970, so a lease can
// be shorter than a second.
struct MergeJob {
  std::int64_t id = 0;
  CustomerId customer = 0;
  std::string jobId;    // the page's job id (the History record's uid)
  std::string quality;  // the quality key
  std::string params;   // the signed merge link parameters, as the link carried them
  std::string state;    // "queued", "running", "succeeded", "failed"
  std::string owner;    // who holds the lease while running; one text per claim
  std::int64_t leaseUntil = 0;
  int attempts = 0;       // claims so far, including one that is running
  std::string fileName;   // once succeeded
  std::string result;     // the reason once failed
  std::int64_t queuedAt = 0;
  std::int64_t finishedAt = 0;
};

struct NewMergeJob {
  CustomerId customer = 0;
  std::string jobId;
  std::string quality;
  std::string params;
  std::int64_t queuedAt = 0;  // milliseconds
  // The file of a succeeded row the caller found gone: such a row is queued
  // again. "" when the caller saw no succeeded row.
  std::string vanishedFile;
};

// Every method is safe to call from many threads, and many instances, at once.
class MergeQueue {
 public:
  virtual ~MergeQueue() = default;

  // The merge row of this customer, job id and quality, if any.
  virtual std::optional<MergeJob> mergeJob(CustomerId customer, const std::string& jobId,
                                           const std::string& quality) = 0;
  // Queues the job unless its row is queued, running, or succeeded with a file
  // other than `vanishedFile`. True when this call queued it (a new row, or a
  // failed one or one whose file vanished, queued again from the start).
  virtual bool enqueueMerge(const NewMergeJob& job) = 0;
  virtual std::int64_t countQueuedMerges() = 0;
  // The customer's rows still queued or running, on every instance.
  virtual std::int64_t countActiveMerges(CustomerId customer) = 0;
  // Takes the oldest row that is queued, or running under a lease that ended
  // before `now`, for `owner` until `leaseUntil`; nothing when there is none.
  // Of several callers at once, each gets a different row.
  virtual std::optional<MergeJob> claimMerge(const std::string& owner, std::int64_t now,
                                             std::int64_t leaseUntil) = 0;
  // Extends the lease; false when `owner` no longer holds the row (another
  // worker took it over, or it was handed back).
  virtual bool renewMerge(std::int64_t id, const std::string& owner, std::int64_t leaseUntil) = 0;
  // Ends the row as "succeeded" (with `fileName`) or "failed" (with `result`
  // as the reason); false, and nothing changed, unless `owner` still held it.
  virtual bool finishMerge(std::int64_t id, const std::string& owner, bool succeeded, const std::string& fileName,
                           const std::string& result, std::int64_t now) = 0;
  // Gives a running row back to the queue at once, for another worker.
  virtual bool releaseMerge(std::int64_t id, const std::string& owner) = 0;
  // Ends a queued or running row as "failed" with `result`, whoever holds it:
  // its holder's next renewal finds it gone and stops. False when the row had
  // already ended.
  virtual bool cancelMerge(std::int64_t id, const std::string& result, std::int64_t now) = 0;
  // Removes finished rows that ended before `finishedBefore`; answers how many.
  virtual std::int64_t forgetMerges(std::int64_t finishedBefore) = 0;
};

}  // namespace kelvo::service::store
