/*
 * Carries out each store operation by naming a statement, binding its values in placeholder order
 * and turning the answer into a record, a number or a yes or no. Reads go through three small
 * helpers, while plain changes are judged by the number of rows changed. Creating customers,
 * listing jobs and claiming merges pass straight to the engine, and two writes of two statements
 * each run as one unit. Races are mostly settled inside the SQL conditions, so the methods here
 * rarely read before they write.
 */
#include "service/store/sql/sql_store.h"

#include <stdexcept>
#include <utility>

namespace kelvo::service::store::sql {
namespace {

// The first row the statement answers, read by `read`; nothing when it answers none.
template <typename Read>
auto first(Runner& runner, Id statement, const Values& values, Read read) {
  // The record type follows from what `read` returns, so the row readers and small lambdas both
  // fit.
  std::optional<decltype(read(std::declval<const Row&>()))> found;
  runner.run(statement, values, [&](const Row& row) {
    // Later rows are skipped, not read, but the statement still runs to its end.
    if (!found) found = read(row);
  });
  return found;
}

// The number in the first column of the first row; 0 when there is no row.
std::int64_t number(Runner& runner, Id statement, const Values& values) {
  // No row becomes 0: countCodeTry for an address without a code gives 0, while a counted try
  // gives at least 1.
  return first(runner, statement, values, [](const Row& row) { return row.integer(0); }).value_or(0);
}

// Whether the statement answered a row (an upsert that did something).
bool answered(Runner& runner, Id statement, const Values& values) {
  bool any = false;
  // The row's arrival is the whole answer; no column is read, so a statement may return a bare 1.
  runner.run(statement, values, [&](const Row&) { any = true; });
  return any;
}

}  // namespace

SqlStore::SqlStore(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

SqlStore::~SqlStore() = default;

int SqlStore::schemaVersion() { return engine_->schemaVersion(); }

std::optional<Customer> SqlStore::customerById(CustomerId id) {
  return first(*engine_, Id::customerById, {id}, readCustomer);
}

std::optional<Customer> SqlStore::customerByName(const std::string& name) {
  return first(*engine_, Id::customerByName, {name}, readCustomer);
}

std::optional<Customer> SqlStore::customerByProvider(const std::string& provider, const std::string& userId) {
  return first(*engine_, Id::customerByProvider, {provider, userId}, readCustomer);
}

std::optional<CustomerId> SqlStore::createCustomer(const NewCustomer& customer) {
  return engine_->createCustomer(customer);
}

void SqlStore::setPasswordHash(CustomerId id, const std::string& hash) {
  engine_->run(Id::setPasswordHash, {id, hash});
}

void SqlStore::saveToken(const std::string& tokenHash, CustomerId customer, std::int64_t expiresAt) {
  engine_->run(Id::saveToken, {tokenHash, customer, expiresAt});
}

std::optional<TokenRecord> SqlStore::token(const std::string& tokenHash) {
  return first(*engine_, Id::token, {tokenHash}, readToken);
}

void SqlStore::revokeTokens(CustomerId customer) { engine_->run(Id::revokeTokens, {customer}); }

// With notSentAfter 1000, a stored code sent at 1000 or earlier is replaced and the answer is
// true; one sent at 1001 stays and the answer is false. An address without a code takes the new
// one whatever the time.
bool SqlStore::putCodeUnlessRecent(const CodeRecord& code, std::int64_t notSentAfter) {
  return answered(*engine_, Id::putCodeUnlessRecent,
                  {code.address, code.hash, code.sentAt, code.expiresAt, notSentAfter});
}

std::optional<CodeRecord> SqlStore::code(const std::string& address) {
  return first(*engine_, Id::code, {address}, readCode);
}

// The try is added and read back in one statement, so two simultaneous tries do not get the same
// number.
int SqlStore::countCodeTry(const std::string& address) {
  return static_cast<int>(number(*engine_, Id::countCodeTry, {address}));
}

// The delete is itself the check: of two callers with the right hash, only one changes a row and
// gets true. A wrong hash leaves the code in place.
bool SqlStore::consumeCode(const std::string& address, const std::string& hash) {
  return engine_->run(Id::consumeCode, {address, hash}) > 0;
}

void SqlStore::deleteCode(const std::string& address) { engine_->run(Id::deleteCode, {address}); }

// The id inside `job` is not bound; the database picks one and RETURNING hands it back.
std::int64_t SqlStore::addJob(const Job& job) {
  return number(*engine_, Id::addJob,
                {job.customer, job.uid, job.name, job.title, job.thumb, job.serviceCode, job.status, job.result,
                 job.createdAt, job.endedAt});
}

JobPage SqlStore::jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) {
  return engine_->jobs(customer, filter, offset, limit);
}

// The id is bound before the customer, the reverse of the parameters. Both are integers, so a swap
// would compile and look up the wrong row.
std::optional<Job> SqlStore::job(CustomerId customer, std::int64_t id) {
  return first(*engine_, Id::job, {id, customer}, readJob);
}

bool SqlStore::deleteJob(CustomerId customer, std::int64_t id) {
  return engine_->run(Id::deleteJob, {id, customer}) > 0;
}

// With keep 100 and a total of 103, the three lowest ids whose status is not sparedStatus go.
// Spared jobs count toward the total, so more than `keep` can remain when too few others exist.
std::int64_t SqlStore::trimJobs(CustomerId customer, std::int64_t keep, int sparedStatus) {
  return engine_->run(Id::trimJobs, {customer, sparedStatus, keep});
}

int SqlStore::setJobStatus(CustomerId customer, const std::string& uid, int status, std::int64_t endedAt) {
  return static_cast<int>(engine_->run(Id::setJobStatus, {customer, uid, status, endedAt}));
}

std::optional<MergeJob> SqlStore::mergeJob(CustomerId customer, const std::string& jobId, const std::string& quality) {
  return first(*engine_, Id::mergeJob, {customer, jobId, quality}, readMergeJob);
}

// True when the job was new or was put back in the queue, false when the existing row was left
// alone.
bool SqlStore::enqueueMerge(const NewMergeJob& job) {
  return answered(*engine_, Id::enqueueMerge,
                  {job.customer, job.jobId, job.quality, job.params, job.queuedAt, job.vanishedFile});
}

std::int64_t SqlStore::countQueuedMerges() { return number(*engine_, Id::countQueuedMerges, {}); }

std::int64_t SqlStore::countActiveMerges(CustomerId customer) {
  return number(*engine_, Id::countActiveMerges, {customer});
}

std::optional<MergeJob> SqlStore::claimMerge(const std::string& owner, std::int64_t now, std::int64_t leaseUntil) {
  return engine_->claimMerge(owner, now, leaseUntil);
}

bool SqlStore::renewMerge(std::int64_t id, const std::string& owner, std::int64_t leaseUntil) {
  return engine_->run(Id::renewMerge, {id, owner, leaseUntil}) > 0;
}

bool SqlStore::finishMerge(std::int64_t id, const std::string& owner, bool succeeded, const std::string& fileName,
                           const std::string& result, std::int64_t now) {
  // The same two words are tested by enqueueMerge and forgetMerges, so the spellings must stay in
  // step.
  const std::string_view state = succeeded ? "succeeded" : "failed";
  return engine_->run(Id::finishMerge, {id, owner, state, fileName, result, now}) > 0;
}

bool SqlStore::releaseMerge(std::int64_t id, const std::string& owner) {
  return engine_->run(Id::releaseMerge, {id, owner}) > 0;
}

// No owner is asked for. A worker whose job is cancelled learns of it when its next renewal or
// finish answers false.
bool SqlStore::cancelMerge(std::int64_t id, const std::string& result, std::int64_t now) {
  return engine_->run(Id::cancelMerge, {id, result, now}) > 0;
}

std::int64_t SqlStore::forgetMerges(std::int64_t finishedBefore) {
  return engine_->run(Id::forgetMerges, {finishedBefore});
}

std::string SqlStore::keepSecret(const std::string& name, const std::string& candidate) {
  // Offer first, then read: whoever inserted first, both callers read the same row. Reading first
  // would let two callers find nothing and each trust its own candidate.
  engine_->run(Id::offerSecret, {name, candidate});
  auto kept = first(*engine_, Id::secret, {name}, [](const Row& row) { return row.text(0); });
  // Throws instead of answering the candidate, since an unstored value could differ from one
  // instance to the next.
  if (!kept) throw std::runtime_error("the secret " + name + " could not be kept");
  return std::move(*kept);
}

void SqlStore::putOAuthState(const OAuthState& state) {
  engine_->together([&](Runner& runner) {
    // Clears states that expire more than a day before the new one. For a new expiry of 1000000
    // the cutoff is 913600; while states live less than a day, all those removed have already
    // expired.
    runner.run(Id::forgetOldSignInStates, {state.expiresAt - 24 * 3600});
    runner.run(Id::putSignInState, {state.state, state.provider, state.returnTo, state.expiresAt});
  });
}

// Deleting and answering are one statement, so a second return with the same state gets nothing.
// An expired state is answered too, with its expiresAt for the caller to compare.
std::optional<OAuthState> SqlStore::takeOAuthState(const std::string& state) {
  return first(*engine_, Id::takeSignInState, {state}, readSignInState);
}

std::int64_t SqlStore::countUse(CustomerId customer, const std::string& kind, std::int64_t windowStart) {
  return number(*engine_, Id::countUse, {customer, kind, windowStart});
}

void SqlStore::forgetUsesBefore(std::int64_t windowStart) { engine_->run(Id::forgetUsesBefore, {windowStart}); }

std::int64_t SqlStore::countAttempt(const std::string& kind, const std::string& key, std::int64_t bucket,
                                    std::int64_t since) {
  // One unit, so the count read back includes this attempt and every one
  // committed before it on any instance.
  std::int64_t count = 0;
  engine_->together([&](Runner& runner) {
    runner.run(Id::countAttempt, {kind, key, bucket});
    // Reads through `runner`, not engine_, to stay in the same unit. With 2 attempts in bucket 10
    // and 1 in bucket 11, since 10 gives 3 and since 11 gives 1.
    count = number(runner, Id::attempts, {kind, key, since});
  });
  return count;
}

std::int64_t SqlStore::attempts(const std::string& kind, const std::string& key, std::int64_t since) {
  return number(*engine_, Id::attempts, {kind, key, since});
}

void SqlStore::forgetAttemptsBefore(std::int64_t bucket) { engine_->run(Id::forgetAttemptsBefore, {bucket}); }

}  // namespace kelvo::service::store::sql
