/*
 * Puts accounts, tokens, codes, job history, merge jobs, secrets, sign-in states and counters
 * behind one object. Calls arrive through the Store interface and leave as statement ids with
 * bound values for the engine, which does the database work. Merge jobs need an order of calls:
 * enqueue, claim, renew while working, then finish or release, giving the same owner from the
 * claim onward.
 */
#pragma once
// Every role of the store, written once over an engine that runs the shared
// statements on SQLite or PostgreSQL.
#include <memory>
#include <string>

#include "service/store/sql/engine.h"
#include "service/store/store.h"

namespace kelvo::service::store::sql {

// Adds no locking of its own; calls from several threads lean on the engine's promise that
// statements may run at once.
class SqlStore : public Store {
 public:
  // Takes ownership of the engine, which must not be null: the methods use it unchecked.
  explicit SqlStore(std::unique_ptr<Engine> engine);
  ~SqlStore() override;
  // The engine has one owner, so copies are ruled out. Declaring these also leaves the class
  // without move operations, so a store stays where it was built.
  SqlStore(const SqlStore&) = delete;
  SqlStore& operator=(const SqlStore&) = delete;

  int schemaVersion();

  std::optional<Customer> customerById(CustomerId id) override;
  std::optional<Customer> customerByName(const std::string& name) override;
  std::optional<Customer> customerByProvider(const std::string& provider, const std::string& userId) override;
  std::optional<CustomerId> createCustomer(const NewCustomer& customer) override;
  void setPasswordHash(CustomerId id, const std::string& hash) override;

  void saveToken(const std::string& tokenHash, CustomerId customer, std::int64_t expiresAt) override;
  std::optional<TokenRecord> token(const std::string& tokenHash) override;
  void revokeTokens(CustomerId customer) override;

  bool putCodeUnlessRecent(const CodeRecord& code, std::int64_t notSentAfter) override;
  std::optional<CodeRecord> code(const std::string& address) override;
  int countCodeTry(const std::string& address) override;
  bool consumeCode(const std::string& address, const std::string& hash) override;
  void deleteCode(const std::string& address) override;

  std::int64_t addJob(const Job& job) override;
  JobPage jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) override;
  std::optional<Job> job(CustomerId customer, std::int64_t id) override;
  bool deleteJob(CustomerId customer, std::int64_t id) override;
  std::int64_t trimJobs(CustomerId customer, std::int64_t keep, int sparedStatus) override;
  // Answers how many jobs changed; 0 means the customer has none with this uid.
  int setJobStatus(CustomerId customer, const std::string& uid, int status, std::int64_t endedAt) override;

  std::optional<MergeJob> mergeJob(CustomerId customer, const std::string& jobId, const std::string& quality) override;
  bool enqueueMerge(const NewMergeJob& job) override;
  std::int64_t countQueuedMerges() override;
  std::int64_t countActiveMerges(CustomerId customer) override;
  std::optional<MergeJob> claimMerge(const std::string& owner, std::int64_t now, std::int64_t leaseUntil) override;
  // Like finishMerge and releaseMerge, this works only while the job is running under `owner`.
  // False means the caller no longer holds it, and nothing was written.
  bool renewMerge(std::int64_t id, const std::string& owner, std::int64_t leaseUntil) override;
  bool finishMerge(std::int64_t id, const std::string& owner, bool succeeded, const std::string& fileName,
                   const std::string& result, std::int64_t now) override;
  bool releaseMerge(std::int64_t id, const std::string& owner) override;
  bool cancelMerge(std::int64_t id, const std::string& result, std::int64_t now) override;
  std::int64_t forgetMerges(std::int64_t finishedBefore) override;

  std::string keepSecret(const std::string& name, const std::string& candidate) override;

  void putOAuthState(const OAuthState& state) override;
  std::optional<OAuthState> takeOAuthState(const std::string& state) override;

  std::int64_t countUse(CustomerId customer, const std::string& kind, std::int64_t windowStart) override;
  void forgetUsesBefore(std::int64_t windowStart) override;

  std::int64_t countAttempt(const std::string& kind, const std::string& key, std::int64_t bucket,
                            std::int64_t since) override;
  // The same sum countAttempt answers, without adding an attempt.
  std::int64_t attempts(const std::string& kind, const std::string& key, std::int64_t since) override;
  void forgetAttemptsBefore(std::int64_t bucket) override;

 private:
  // Set in the constructor and destroyed with the store; Engine's virtual destructor makes
  // deleting through this type valid.
  std::unique_ptr<Engine> engine_;
};

}  // namespace kelvo::service::store::sql
