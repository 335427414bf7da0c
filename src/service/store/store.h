#pragma once
// What the service keeps, behind an interface so another database can stand
// beside SQLite. Every method is safe to call from many threads at once.
// Times are seconds since 1970-01-01 UTC.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/envelope.h"

namespace kelvo::service::store {

struct Customer {
  CustomerId id = 0;
  std::string name;          // a mobile number, an e-mail address, or "<provider>:<user id>"
  std::string nickname;
  std::string thumb;
  std::string passwordHash;  // "" for accounts made through a provider
  std::int64_t createdAt = 0;
};

struct NewCustomer {
  std::string name;
  std::string nickname;
  std::string thumb;
  std::string passwordHash;
  std::string provider;      // "" or "google", "wechat"
  std::string providerUserId;
  std::int64_t createdAt = 0;
};

struct TokenRecord {
  CustomerId customer = 0;
  std::int64_t expiresAt = 0;
  bool revoked = false;
};

struct CodeRecord {
  std::string address;
  std::string hash;
  std::int64_t sentAt = 0;
  std::int64_t expiresAt = 0;
  int tries = 0;
};

struct Job {
  std::int64_t id = 0;
  CustomerId customer = 0;
  std::string uid;          // the page's 18-digit job id
  std::string name;         // the parsed link
  std::string title;
  std::string thumb;
  std::string serviceCode;
  int status = 0;
  std::string result;       // the parse result as JSON text
  std::int64_t createdAt = 0;
  std::int64_t endedAt = 0;
};

struct JobFilter {
  std::optional<int> status;
  std::optional<std::string> serviceCode;
};

struct JobPage {
  std::vector<Job> list;
  std::int64_t count = 0;
};

struct OAuthState {
  std::string state;
  std::string provider;
  std::string returnTo;
  std::int64_t expiresAt = 0;
};

// One remote merge as a row any instance's workers can claim. Lease times
// are milliseconds since 1970, so a lease can be shorter than a second.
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

class Store {
 public:
  virtual ~Store() = default;

  virtual std::optional<Customer> customerById(CustomerId id) = 0;
  virtual std::optional<Customer> customerByName(const std::string& name) = 0;
  virtual std::optional<Customer> customerByProvider(const std::string& provider, const std::string& userId) = 0;
  // nullopt when the name (or the provider's user id) already has an account.
  virtual std::optional<CustomerId> createCustomer(const NewCustomer& customer) = 0;
  virtual void setPasswordHash(CustomerId id, const std::string& hash) = 0;

  virtual void saveToken(const std::string& tokenHash, CustomerId customer, std::int64_t expiresAt) = 0;
  virtual std::optional<TokenRecord> token(const std::string& tokenHash) = 0;
  virtual void revokeTokens(CustomerId customer) = 0;

  // Stores a new code for the address unless one was sent after `notSentAfter`
  // (then false and nothing changes). Replaces an older code and its tries.
  virtual bool putCodeUnlessRecent(const CodeRecord& code, std::int64_t notSentAfter) = 0;
  virtual std::optional<CodeRecord> code(const std::string& address) = 0;
  // Counts one try and answers the count including it; 0 when there is no code.
  virtual int countCodeTry(const std::string& address) = 0;
  // Removes the code if it still has this hash; true for the one caller that removed it.
  virtual bool consumeCode(const std::string& address, const std::string& hash) = 0;
  virtual void deleteCode(const std::string& address) = 0;

  virtual std::int64_t addJob(const Job& job) = 0;
  // Newest first, without their results; `offset` and `limit` in records.
  virtual JobPage jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) = 0;
  virtual std::optional<Job> job(CustomerId customer, std::int64_t id) = 0;
  virtual bool deleteJob(CustomerId customer, std::int64_t id) = 0;

  // Removes the customer's oldest records whose status is not `sparedStatus`
  // until at most `keep` remain (or none of those are left); answers how many went.
  virtual std::int64_t trimJobs(CustomerId customer, std::int64_t keep, int sparedStatus) = 0;

  // Moves every record of the customer with this uid to `status`, ended at
  // `endedAt`; answers how many records there were.
  virtual int setJobStatus(CustomerId customer, const std::string& uid, int status, std::int64_t endedAt) = 0;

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
  // Removes finished rows that ended before `finishedBefore`; answers how many.
  virtual std::int64_t forgetMerges(std::int64_t finishedBefore) = 0;

  // The value kept under `name`; the first caller's `candidate` becomes the
  // value, and every later caller, on any instance, gets that one.
  virtual std::string keepSecret(const std::string& name, const std::string& candidate) = 0;

  virtual void putOAuthState(const OAuthState& state) = 0;
  // Removes and answers the state: each one is good for one return.
  virtual std::optional<OAuthState> takeOAuthState(const std::string& state) = 0;

  // Counts one use of `kind` ("parse", "merge") by the customer in the window
  // that starts at `windowStart`, and answers the count including this one.
  // One statement, so instances sharing the store count together.
  virtual std::int64_t countUse(CustomerId customer, const std::string& kind, std::int64_t windowStart) = 0;
  // Removes the counts of windows that started before `windowStart`.
  virtual void forgetUsesBefore(std::int64_t windowStart) = 0;

  // Attempts of one `kind` ("code-failure", "sign-in-failure", ...) by one
  // `key` (an address, a name; kept as the caller gives it), counted in
  // buckets of time. Counts one in the bucket that starts at `bucket` and
  // answers the count of the buckets from `since` on, this one included.
  virtual std::int64_t countAttempt(const std::string& kind, const std::string& key, std::int64_t bucket,
                                    std::int64_t since) = 0;
  // The same count without adding to it.
  virtual std::int64_t attempts(const std::string& kind, const std::string& key, std::int64_t since) = 0;
  // Removes the buckets that started before `bucket`, of every kind.
  virtual void forgetAttemptsBefore(std::int64_t bucket) = 0;
};

// "sqlite:///abs/path.db", "sqlite:relative.db", or a plain file path.
// Throws std::runtime_error with a readable text for anything it cannot open.
std::unique_ptr<Store> openStore(const std::string& url);

}  // namespace kelvo::service::store
