/*
 * Keeps customers, tokens, codes, job history, merge jobs, secrets, OAuth states and counters in
 * PostgreSQL through libpqxx. The constructor migrates the database first, then makes a pool whose
 * connections each prepare the table of named statements. Most methods call execute, which checks
 * the texts, borrows a connection and runs one statement by name; putOAuthState and countAttempt
 * group two statements in a real transaction instead. No mutex guards the data here: upserts,
 * conditional updates and row locks in the SQL settle races, so they hold between instances too.
 * Methods learn whether a write took effect from the returned rows or the affected count.
 */
#include "service/store/postgres_store.h"

#include <stdexcept>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "service/store/database_address.h"
#include "service/store/postgres_pool.h"
#include "service/store/postgres_schema.h"

namespace kelvo::service::store {
namespace {

using postgres::ConnectionPool;

// readCustomer reads these by position, 0 to 5, so a change of order here needs the same change
// there.
constexpr std::string_view kCustomerColumns = "id, name, nickname, thumb, password_hash, created_at";
// readJob reads these by position, 0 to 10. The listing variant below puts an empty text where
// result stands, so the same reader fits both.
constexpr std::string_view kJobColumns =
    "id, customer_id, uid, name, title, thumb, service_code, status, result, created_at, ended_at";
// A listing leaves out the result, the longest column, which no list shows.
constexpr std::string_view kListedJobColumns =
    "id, customer_id, uid, name, title, thumb, service_code, status, '', created_at, ended_at";
// Either filter may be absent (a NULL parameter). Both jobs and job_counts have these columns.
constexpr std::string_view kJobFilter =
    " WHERE customer_id = $1 AND ($2::integer IS NULL OR status = $2::integer)"
    " AND ($3::text IS NULL OR service_code = $3::text)";

// Thirteen columns, read by position in readMergeJob. Both the plain lookup and the claim's
// RETURNING use this list, so the two give rows of one shape.
constexpr std::string_view kMergeColumns =
    "id, customer_id, job_id, quality, params, state, owner, lease_until, attempts, file_name, result, queued_at, "
    "finished_at";

// Every statement the store runs, prepared on each connection as it opens.
// A new operation adds its statements here.
const std::vector<std::pair<std::string, std::string>>& statements() {
  // Built once, on first use; the language makes that initialisation safe when several threads
  // open connections together.
  static const std::vector<std::pair<std::string, std::string>> all = [] {
    const std::string customer = "SELECT " + std::string(kCustomerColumns) + " FROM customers WHERE ";
    const std::string job = "SELECT " + std::string(kJobColumns);
    const std::string merge = "SELECT " + std::string(kMergeColumns);
    // Each pair is the name that execute looks up and its SQL. Arguments bind by position, $1
    // first, so the order in a method's call has to follow the numbers here, which is not always
    // the order of the method's own parameters.
    return std::vector<std::pair<std::string, std::string>>{
        {"customer_by_id", customer + "id = $1"},
        {"customer_by_name", customer + "name = $1"},
        {"customer_by_provider", customer + "provider = $1 AND provider_user_id = $2 AND provider <> ''"},
        // Any unique rule (the name, the provider's user id) turns the insert
        // into nothing, so of many concurrent sign-ups exactly one returns a row.
        {"create_customer",
         "INSERT INTO customers (name, nickname, thumb, password_hash, provider, provider_user_id, created_at) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING RETURNING id"},
        {"set_password_hash", "UPDATE customers SET password_hash = $2 WHERE id = $1"},
        {"save_token", "INSERT INTO tokens (hash, customer_id, expires_at) VALUES ($1, $2, $3)"},
        {"token", "SELECT customer_id, expires_at, revoked FROM tokens WHERE hash = $1"},
        {"revoke_tokens", "UPDATE tokens SET revoked = TRUE WHERE customer_id = $1"},
        {"put_code_unless_recent",
         "INSERT INTO codes (address, hash, sent_at, expires_at, tries) VALUES ($1, $2, $3, $4, 0) "
         "ON CONFLICT (address) DO UPDATE SET hash = excluded.hash, sent_at = excluded.sent_at, "
         "expires_at = excluded.expires_at, tries = 0 WHERE codes.sent_at <= $5 RETURNING 1"},
        {"code", "SELECT address, hash, sent_at, expires_at, tries FROM codes WHERE address = $1"},
        {"count_code_try", "UPDATE codes SET tries = tries + 1 WHERE address = $1 RETURNING tries"},
        {"consume_code", "DELETE FROM codes WHERE address = $1 AND hash = $2"},
        {"delete_code", "DELETE FROM codes WHERE address = $1"},
        {"add_job",
         "INSERT INTO jobs (customer_id, uid, name, title, thumb, service_code, status, result, created_at, ended_at) "
         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id"},
        {"count_jobs", "SELECT coalesce(sum(n), 0)::bigint FROM job_counts" + std::string(kJobFilter)},
        // The total rides along on every row: one statement, so one snapshot
        // and one round trip for both.
        {"page_jobs", "SELECT " + std::string(kListedJobColumns) + ", (SELECT coalesce(sum(n), 0)::bigint FROM job_counts" +
                          std::string(kJobFilter) + ") FROM jobs" + std::string(kJobFilter) +
                          " ORDER BY id DESC LIMIT $4 OFFSET $5"},
        {"job", job + " FROM jobs WHERE id = $1 AND customer_id = $2"},
        {"delete_job", "DELETE FROM jobs WHERE id = $1 AND customer_id = $2"},
        // The total comes from job_counts, kept with every change to jobs.
        {"trim_jobs",
         "DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE customer_id = $1 AND status <> $2 ORDER BY id "
         "LIMIT GREATEST((SELECT coalesce(sum(n), 0)::bigint FROM job_counts WHERE customer_id = $1) - $3::bigint, 0))"},
        {"set_job_status", "UPDATE jobs SET status = $3, ended_at = $4 WHERE customer_id = $1 AND uid = $2"},
        {"merge_job", merge + " FROM merge_jobs WHERE customer_id = $1 AND job_id = $2 AND quality = $3"},
        {"enqueue_merge",
         "INSERT INTO merge_jobs (customer_id, job_id, quality, params, state, queued_at) "
         "VALUES ($1, $2, $3, $4, 'queued', $5) "
         "ON CONFLICT (customer_id, job_id, quality) DO UPDATE SET params = excluded.params, state = 'queued', "
         "owner = '', lease_until = 0, attempts = 0, file_name = '', result = '', "
         "queued_at = excluded.queued_at, finished_at = 0 "
         "WHERE merge_jobs.state = 'failed' OR (merge_jobs.state = 'succeeded' AND merge_jobs.file_name = $6) "
         "RETURNING id"},
        {"count_queued_merges", "SELECT count(*) FROM merge_jobs WHERE state = 'queued'"},
        {"count_active_merges",
         "SELECT count(*) FROM merge_jobs WHERE customer_id = $1 AND state IN ('queued', 'running')"},
        // Rows another worker holds locked are passed over, so claimers on
        // every instance each get a row of their own without waiting.
        {"claim_merge",
         "UPDATE merge_jobs SET state = 'running', owner = $1, lease_until = $3, attempts = attempts + 1 "
         "WHERE id = (SELECT id FROM merge_jobs WHERE state = 'queued' OR (state = 'running' AND lease_until < $2) "
         "ORDER BY queued_at, id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING " + std::string(kMergeColumns)},
        {"renew_merge", "UPDATE merge_jobs SET lease_until = $3 WHERE id = $1 AND owner = $2 AND state = 'running'"},
        {"finish_merge",
         "UPDATE merge_jobs SET state = $3, file_name = $4, result = $5, finished_at = $6, owner = '', "
         "lease_until = 0 WHERE id = $1 AND owner = $2 AND state = 'running'"},
        {"release_merge",
         "UPDATE merge_jobs SET state = 'queued', owner = '', lease_until = 0, attempts = GREATEST(attempts - 1, 0) "
         "WHERE id = $1 AND owner = $2 AND state = 'running'"},
        {"forget_merges", "DELETE FROM merge_jobs WHERE state IN ('succeeded', 'failed') AND finished_at < $1"},
        {"keep_secret", "INSERT INTO service_secrets (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING"},
        {"secret", "SELECT value FROM service_secrets WHERE name = $1"},
        {"forget_old_oauth_states", "DELETE FROM oauth_states WHERE expires_at < $1"},
        {"put_oauth_state", "INSERT INTO oauth_states (state, provider, return_to, expires_at) VALUES ($1, $2, $3, $4)"},
        {"take_oauth_state", "DELETE FROM oauth_states WHERE state = $1 RETURNING state, provider, return_to, expires_at"},
        // The row is locked by the upsert, so concurrent uses on any instance each get their own count.
        {"count_use",
         "INSERT INTO usage_counts (customer_id, kind, window_start, count) VALUES ($1, $2, $3, 1) "
         "ON CONFLICT (customer_id, kind, window_start) DO UPDATE SET count = usage_counts.count + 1 RETURNING count"},
        {"forget_uses_before", "DELETE FROM usage_counts WHERE window_start < $1"},
        {"count_attempt",
         "INSERT INTO attempt_counts (kind, key, bucket, count) VALUES ($1, $2, $3, 1) "
         "ON CONFLICT (kind, key, bucket) DO UPDATE SET count = attempt_counts.count + 1"},
        {"attempts",
         "SELECT coalesce(sum(count), 0)::bigint FROM attempt_counts WHERE kind = $1 AND key = $2 AND bucket >= $3"},
        {"forget_attempts_before", "DELETE FROM attempt_counts WHERE bucket < $1"},
    };
  }();
  return all;
}

// The pool runs this on every new connection, because a prepared statement belongs to one
// PostgreSQL session. The tables must exist by then, or preparing fails.
void prepareStatements(pqxx::connection& connection) {
  for (const auto& [name, sql] : statements()) connection.prepare(name, sql);
}

// The braces fill Customer in its field order, which has to stay in step with kCustomerColumns. A
// NULL in any of these columns would make as<> throw.
Customer readCustomer(const pqxx::row& row) {
  return {row[0].as<std::int64_t>(), row[1].as<std::string>(), row[2].as<std::string>(),
          row[3].as<std::string>(),  row[4].as<std::string>(), row[5].as<std::int64_t>()};
}

// Works for full and listed rows alike; for a listed row, result comes out empty. The extra total
// in column 11 of a page is left to jobs().
Job readJob(const pqxx::row& row) {
  Job job;
  job.id = row[0].as<std::int64_t>();
  job.customer = row[1].as<std::int64_t>();
  job.uid = row[2].as<std::string>();
  job.name = row[3].as<std::string>();
  job.title = row[4].as<std::string>();
  job.thumb = row[5].as<std::string>();
  job.serviceCode = row[6].as<std::string>();
  job.status = row[7].as<int>();
  job.result = row[8].as<std::string>();
  job.createdAt = row[9].as<std::int64_t>();
  job.endedAt = row[10].as<std::int64_t>();
  return job;
}

// Expects the order of kMergeColumns. After a claim the row holds the values already updated: the
// new owner, the new lease and the raised attempts.
MergeJob readMergeJob(const pqxx::row& row) {
  MergeJob job;
  job.id = row[0].as<std::int64_t>();
  job.customer = row[1].as<std::int64_t>();
  job.jobId = row[2].as<std::string>();
  job.quality = row[3].as<std::string>();
  job.params = row[4].as<std::string>();
  job.state = row[5].as<std::string>();
  job.owner = row[6].as<std::string>();
  job.leaseUntil = row[7].as<std::int64_t>();
  job.attempts = row[8].as<int>();
  job.fileName = row[9].as<std::string>();
  job.result = row[10].as<std::string>();
  job.queuedAt = row[11].as<std::int64_t>();
  job.finishedAt = row[12].as<std::int64_t>();
  return job;
}

// For lookups that match one customer at most; no row becomes nullopt.
std::optional<Customer> oneCustomer(const pqxx::result& result) {
  if (result.empty()) return std::nullopt;
  return readCustomer(result[0]);
}

// libpq hands text over as C strings: a NUL would cut it short without a word,
// and a name cut short could match another account. Refused instead.
void refuseCutText(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument("a text with a NUL character cannot be stored");
  }
}

// T is deduced without const or reference, so the exact comparison with std::string matches
// strings passed by reference. Numbers and optional numbers compile to nothing. Text has to arrive
// as std::string or an optional of it to be checked; a bare char pointer would pass by.
template <typename T>
void checkParameter(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    refuseCutText(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    if (value) refuseCutText(*value);
  }
}

// Turns the libpqxx error into a plain std::runtime_error. Nothing is retried: when a connection
// breaks, the client cannot tell whether the server had already carried out the statement.
[[noreturn]] void lost(const pqxx::broken_connection& error) {
  throw std::runtime_error(std::string("lost the connection to the database: ") + error.what());
}

// Runs `body` with a transaction of type Work on a pooled connection and
// commits it. A connection that broke on the way is closed, not reused.
template <typename Work, typename Body>
auto inTransaction(ConnectionPool& pool, Body&& body) {
  // Taken outside the try: if connecting fails there is no lease to discard, and the pool has
  // already corrected its own count.
  auto lease = pool.acquire();
  try {
    // Declared after the lease, so it is destroyed first: the transaction is closed before the
    // connection goes back to the pool. When the body throws, a pqxx::work is rolled back on the
    // way out.
    Work work(lease.connection());
    // Kept in a variable so that it can be returned after the commit, which is why a body must
    // return something, even if only true. A pqxx::result owns its rows and may outlive the
    // connection.
    auto answer = body(work);
    work.commit();
    return answer;
  } catch (const pqxx::broken_connection& error) {
    // Without this the lease would offer the connection to the pool again; discarding makes the
    // pool close it and free its place for a new one.
    lease.discard();
    lost(error);
  }
}

// One prepared statement on its own: it is atomic by itself.
template <typename... Args>
pqxx::result execute(ConnectionPool& pool, const std::string& statement, Args&&... args) {
  (checkParameter(args), ...);
  // The checks above come first, so a refused text never takes a connection. A nontransaction
  // opens no transaction block, so the server commits the statement as it completes.
  return inTransaction<pqxx::nontransaction>(
      pool, [&](pqxx::nontransaction& work) { return work.exec_prepared(statement, std::forward<Args>(args)...); });
}

}  // namespace

PostgresStore::PostgresStore(const std::string& url, std::size_t connections) {
  try {
    // A connection of its own, closed at the end of the block and not counted in the pool's
    // capacity. Migration has to finish before the pool exists, since the pool's connections
    // prepare statements against the migrated tables.
    pqxx::connection first(url);
    postgres::migrate(first);
  } catch (const pqxx::broken_connection& error) {
    // The address may hold a password, so it passes through withoutPassword before it enters the
    // message. Errors of other types, such as migrate's refusal of a newer schema, leave the
    // constructor unchanged.
    throw std::runtime_error("cannot open the PostgreSQL database " + withoutPassword(url) + ": " + error.what());
  } catch (const pqxx::sql_error& error) {
    throw std::runtime_error("cannot prepare the PostgreSQL database " + withoutPassword(url) + ": " + error.what());
  }
  pool_ = std::make_unique<ConnectionPool>(url, connections, prepareStatements);
}

// Defined here, where ConnectionPool is a complete type, as destroying pool_ requires.
PostgresStore::~PostgresStore() = default;

int PostgresStore::schemaVersion() {
  return inTransaction<pqxx::nontransaction>(*pool_,
                                             [](pqxx::nontransaction& work) { return postgres::schemaVersion(work); });
}

std::optional<Customer> PostgresStore::customerById(CustomerId id) {
  return oneCustomer(execute(*pool_, "customer_by_id", id));
}

std::optional<Customer> PostgresStore::customerByName(const std::string& name) {
  return oneCustomer(execute(*pool_, "customer_by_name", name));
}

// The statement also demands a provider that is not empty, so accounts made without one cannot
// match a call with empty arguments.
std::optional<Customer> PostgresStore::customerByProvider(const std::string& provider, const std::string& userId) {
  return oneCustomer(execute(*pool_, "customer_by_provider", provider, userId));
}

std::optional<CustomerId> PostgresStore::createCustomer(const NewCustomer& c) {
  // A taken name or provider user id gives no row instead of an error, and that becomes nullopt.
  // Checking the name beforehand could not replace this, as another sign-up may come in between.
  const pqxx::result made = execute(*pool_, "create_customer", c.name, c.nickname, c.thumb, c.passwordHash,
                                    c.provider, c.providerUserId, c.createdAt);
  if (made.empty()) return std::nullopt;
  return made[0][0].as<CustomerId>();
}

void PostgresStore::setPasswordHash(CustomerId id, const std::string& hash) {
  execute(*pool_, "set_password_hash", id, hash);
}

void PostgresStore::saveToken(const std::string& tokenHash, CustomerId customer, std::int64_t expiresAt) {
  execute(*pool_, "save_token", tokenHash, customer, expiresAt);
}

// Returns expired and revoked tokens as well, with both facts in the record, so the caller has to
// judge them.
std::optional<TokenRecord> PostgresStore::token(const std::string& tokenHash) {
  const pqxx::result found = execute(*pool_, "token", tokenHash);
  if (found.empty()) return std::nullopt;
  return TokenRecord{found[0][0].as<CustomerId>(), found[0][1].as<std::int64_t>(), found[0][2].as<bool>()};
}

// Marks the rows and keeps them, so token() still finds them, now with revoked set.
void PostgresStore::revokeTokens(CustomerId customer) { execute(*pool_, "revoke_tokens", customer); }

// One upsert both tests and writes. An older code is replaced, with its tries back at 0, only if
// it was sent at or before notSentAfter. With notSentAfter 940, a code sent at 940 gives way and
// the call returns true; one sent at 941 stays, no row comes back and the answer is false.
bool PostgresStore::putCodeUnlessRecent(const CodeRecord& code, std::int64_t notSentAfter) {
  return !execute(*pool_, "put_code_unless_recent", code.address, code.hash, code.sentAt, code.expiresAt,
                  notSentAfter)
              .empty();
}

std::optional<CodeRecord> PostgresStore::code(const std::string& address) {
  const pqxx::result found = execute(*pool_, "code", address);
  if (found.empty()) return std::nullopt;
  const pqxx::row row = found[0];
  return CodeRecord{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::int64_t>(),
                    row[3].as<std::int64_t>(), row[4].as<int>()};
}

// Adds one and reads the new number in the same statement, so concurrent guesses each see a
// different count. 0 means there is no code for the address, as a counted try gives at least 1.
int PostgresStore::countCodeTry(const std::string& address) {
  const pqxx::result counted = execute(*pool_, "count_code_try", address);
  return counted.empty() ? 0 : counted[0][0].as<int>();
}

// The delete is the test: it needs the matching hash, and of two callers with the same code only
// one removes the row and gets true.
bool PostgresStore::consumeCode(const std::string& address, const std::string& hash) {
  return execute(*pool_, "consume_code", address, hash).affected_rows() > 0;
}

void PostgresStore::deleteCode(const std::string& address) { execute(*pool_, "delete_code", address); }

// The database assigns the id, so job.id is ignored. An insert either returns its one row or
// throws, which makes [0][0] valid.
std::int64_t PostgresStore::addJob(const Job& job) {
  return execute(*pool_, "add_job", job.customer, job.uid, job.name, job.title, job.thumb, job.serviceCode,
                 job.status, job.result, job.createdAt, job.endedAt)[0][0]
      .as<std::int64_t>();
}

JobPage PostgresStore::jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) {
  JobPage page;
  // Filters bind to $1 to $3, shared by the list and the total; limit is $4 and offset $5, the
  // reverse of this method's parameter order. With 30 matching jobs and offset 40 no row comes
  // back to carry the total, so the second query fetches the 30.
  const pqxx::result rows = execute(*pool_, "page_jobs", customer, filter.status, filter.serviceCode, limit, offset);
  if (rows.empty()) {
    // Past the end (or nothing at all): the total on its own.
    page.count = execute(*pool_, "count_jobs", customer, filter.status, filter.serviceCode)[0][0].as<std::int64_t>();
    return page;
  }
  // The total follows the eleven listed columns, 0 to 10, and is the same on each row, so the
  // first one is enough.
  page.count = rows[0][11].as<std::int64_t>();
  page.list.reserve(rows.size());
  for (const pqxx::row& row : rows) page.list.push_back(readJob(row));
  return page;
}

std::optional<Job> PostgresStore::job(CustomerId customer, std::int64_t id) {
  // The SQL wants the id first, the customer second. Both are integers, so a swap would compile
  // and simply find the wrong row or none. The customer condition keeps one customer from reading
  // another's job.
  const pqxx::result found = execute(*pool_, "job", id, customer);
  if (found.empty()) return std::nullopt;
  return readJob(found[0]);
}

bool PostgresStore::deleteJob(CustomerId customer, std::int64_t id) {
  return execute(*pool_, "delete_job", id, customer).affected_rows() > 0;
}

// Deletes the oldest rows, by id, beyond `keep`. Rows with sparedStatus count towards the total
// but are not deleted: with 105 jobs and keep 100 it removes up to 5 others, fewer if fewer exist.
// Below the limit the difference is negative, and GREATEST turns it into 0, since a negative LIMIT
// is an error.
std::int64_t PostgresStore::trimJobs(CustomerId customer, std::int64_t keep, int sparedStatus) {
  return static_cast<std::int64_t>(execute(*pool_, "trim_jobs", customer, sparedStatus, keep).affected_rows());
}

// Answers how many rows matched the uid, 0 when the job is not in the history.
int PostgresStore::setJobStatus(CustomerId customer, const std::string& uid, int status, std::int64_t endedAt) {
  return static_cast<int>(execute(*pool_, "set_job_status", customer, uid, status, endedAt).affected_rows());
}

std::optional<MergeJob> PostgresStore::mergeJob(CustomerId customer, const std::string& jobId,
                                                const std::string& quality) {
  const pqxx::result found = execute(*pool_, "merge_job", customer, jobId, quality);
  if (found.empty()) return std::nullopt;
  return readMergeJob(found[0]);
}

// A row comes back only if the insert or the conditional update went through. If a row succeeded
// with "a.mp4" and the caller names "a.mp4" as vanished, it is queued again with owner, lease,
// attempts and outcome reset; if it has meanwhile succeeded with "b.mp4", it stays and the answer
// is false.
bool PostgresStore::enqueueMerge(const NewMergeJob& job) {
  return !execute(*pool_, "enqueue_merge", job.customer, job.jobId, job.quality, job.params, job.queuedAt,
                  job.vanishedFile)
              .empty();
}

std::int64_t PostgresStore::countQueuedMerges() {
  return execute(*pool_, "count_queued_merges")[0][0].as<std::int64_t>();
}

std::int64_t PostgresStore::countActiveMerges(CustomerId customer) {
  return execute(*pool_, "count_active_merges", customer)[0][0].as<std::int64_t>();
}

std::optional<MergeJob> PostgresStore::claimMerge(const std::string& owner, std::int64_t now,
                                                  std::int64_t leaseUntil) {
  // Choosing and marking happen in one UPDATE, so no other worker can slip between them. The lease
  // test is strict: a running row leased until 5000 can be taken over at 5001, not at 5000. Each
  // claim, including a takeover, adds one to attempts.
  const pqxx::result claimed = execute(*pool_, "claim_merge", owner, now, leaseUntil);
  if (claimed.empty()) return std::nullopt;
  return readMergeJob(claimed[0]);
}

// Compares the owner, not the clock: a lease that ran out can still be renewed as long as nobody
// else has claimed the row.
bool PostgresStore::renewMerge(std::int64_t id, const std::string& owner, std::int64_t leaseUntil) {
  return execute(*pool_, "renew_merge", id, owner, leaseUntil).affected_rows() > 0;
}

bool PostgresStore::finishMerge(std::int64_t id, const std::string& owner, bool succeeded,
                                const std::string& fileName, const std::string& result, std::int64_t now) {
  // Clears the owner and leaves "running", so a second call by the same worker changes nothing and
  // returns false. The state is wrapped in std::string to go through the text check like other
  // texts.
  return execute(*pool_, "finish_merge", id, owner, std::string(succeeded ? "succeeded" : "failed"), fileName,
                 result, now)
             .affected_rows() > 0;
}

// Takes back the attempt the claim had counted, not going under 0. queued_at stays as it was, so
// the row keeps its place in the order of claims.
bool PostgresStore::releaseMerge(std::int64_t id, const std::string& owner) {
  return execute(*pool_, "release_merge", id, owner).affected_rows() > 0;
}

// Strictly before: a row that finished exactly at the limit stays. Queued and running rows are out
// of its reach.
std::int64_t PostgresStore::forgetMerges(std::int64_t finishedBefore) {
  return static_cast<std::int64_t>(execute(*pool_, "forget_merges", finishedBefore).affected_rows());
}

std::string PostgresStore::keepSecret(const std::string& name, const std::string& candidate) {
  // The insert does nothing when the name exists, so the read that follows returns the first value
  // stored, which may not be `candidate`. Instances starting together with different candidates
  // thus end up with the same secret.
  execute(*pool_, "keep_secret", name, candidate);
  const pqxx::result kept = execute(*pool_, "secret", name);
  // Names the secret but leaves its value out of the message.
  if (kept.empty()) throw std::runtime_error("the secret " + name + " could not be kept");
  return kept[0][0].as<std::string>();
}

void PostgresStore::putOAuthState(const OAuthState& state) {
  // These statements do not go through execute, so the texts are checked by hand.
  for (const std::string* text : {&state.state, &state.provider, &state.returnTo}) refuseCutText(*text);
  inTransaction<pqxx::work>(*pool_, [&](pqxx::work& work) {
    // Clears old states on each put, measured from the new state's expiry in seconds. For an
    // expiry of 200000 the limit is 200000 - 86400 = 113600, and states that expired before it go.
    work.exec_prepared("forget_old_oauth_states", state.expiresAt - 24 * 3600);
    work.exec_prepared("put_oauth_state", state.state, state.provider, state.returnTo, state.expiresAt);
    return true;
  });
}

// Deleting and reading are one statement, so a state is handed out once even when two instances
// receive it together. expiresAt comes back in the record and is not compared here.
std::optional<OAuthState> PostgresStore::takeOAuthState(const std::string& state) {
  const pqxx::result taken = execute(*pool_, "take_oauth_state", state);
  if (taken.empty()) return std::nullopt;
  const pqxx::row row = taken[0];
  return OAuthState{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                    row[3].as<std::int64_t>()};
}

// Returns the count with this use included: 1 for the first in a window, 2 for the next.
std::int64_t PostgresStore::countUse(CustomerId customer, const std::string& kind, std::int64_t windowStart) {
  return execute(*pool_, "count_use", customer, kind, windowStart)[0][0].as<std::int64_t>();
}

void PostgresStore::forgetUsesBefore(std::int64_t windowStart) { execute(*pool_, "forget_uses_before", windowStart); }

std::int64_t PostgresStore::countAttempt(const std::string& kind, const std::string& key, std::int64_t bucket,
                                         std::int64_t since) {
  // Done here because the transaction below bypasses execute.
  refuseCutText(key);
  // One transaction, so the count read back includes this attempt and every
  // one committed before it on any instance.
  return inTransaction<pqxx::work>(*pool_, [&](pqxx::work& work) {
    work.exec_prepared("count_attempt", kind, key, bucket);
    // Sums the buckets from `since` on. If bucket 10 holds 2 and bucket 11 holds 1, an attempt in
    // bucket 12 with since 11 gives 1 + 1 = 2.
    return work.exec_prepared("attempts", kind, key, since)[0][0].as<std::int64_t>();
  });
}

// Reads the same sum without adding an attempt; no matching bucket gives 0, through coalesce.
std::int64_t PostgresStore::attempts(const std::string& kind, const std::string& key, std::int64_t since) {
  refuseCutText(key);
  return execute(*pool_, "attempts", kind, key, since)[0][0].as<std::int64_t>();
}

// The given bucket itself is kept. Passing one later than the `since` still in use would lower the
// sums.
void PostgresStore::forgetAttemptsBefore(std::int64_t bucket) { execute(*pool_, "forget_attempts_before", bucket); }

}  // namespace kelvo::service::store
