/*
 * Keeps customers, tokens, codes, jobs, merges, secrets and counters in one SQLite file. Opening
 * it sets the journal and connection options and then migrates the schema; after that each
 * operation takes the one mutex before it touches the connection, and the helpers above the class
 * methods expect it to be held. Rows are read by position, so column lists and readers must change
 * together. Writes report what happened through the changed-row count or a RETURNING row, which
 * lets a check and its change be one statement. A merge row goes from queued to running under an
 * owner's lease, and then to succeeded, failed or back to queued.
 */
#include "service/store/sqlite_store.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "service/store/sqlite_connection.h"

namespace kelvo::service::store {
namespace {

using sqlite::Connection;
using sqlite::execute;
using sqlite::Statement;
using sqlite::Value;

// Each entry moves the schema one version up; never edit a published one.
constexpr std::string_view kMigrations[] = {
    R"(CREATE TABLE customers (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         name TEXT NOT NULL UNIQUE,
         nickname TEXT NOT NULL DEFAULT '',
         thumb TEXT NOT NULL DEFAULT '',
         password_hash TEXT NOT NULL DEFAULT '',
         provider TEXT NOT NULL DEFAULT '',
         provider_user_id TEXT NOT NULL DEFAULT '',
         created_at INTEGER NOT NULL);
       CREATE UNIQUE INDEX customers_provider ON customers(provider, provider_user_id) WHERE provider <> '';
       CREATE TABLE tokens (
         hash TEXT PRIMARY KEY,
         customer_id INTEGER NOT NULL REFERENCES customers(id),
         expires_at INTEGER NOT NULL,
         revoked INTEGER NOT NULL DEFAULT 0);
       CREATE INDEX tokens_customer ON tokens(customer_id);
       CREATE TABLE codes (
         address TEXT PRIMARY KEY,
         hash TEXT NOT NULL,
         sent_at INTEGER NOT NULL,
         expires_at INTEGER NOT NULL,
         tries INTEGER NOT NULL DEFAULT 0);
       CREATE TABLE jobs (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         customer_id INTEGER NOT NULL REFERENCES customers(id),
         uid TEXT NOT NULL,
         name TEXT NOT NULL,
         title TEXT NOT NULL DEFAULT '',
         thumb TEXT NOT NULL DEFAULT '',
         service_code TEXT NOT NULL,
         status INTEGER NOT NULL,
         result TEXT NOT NULL DEFAULT '',
         created_at INTEGER NOT NULL,
         ended_at INTEGER NOT NULL);
       CREATE INDEX jobs_customer ON jobs(customer_id, id DESC);
       CREATE TABLE oauth_states (
         state TEXT PRIMARY KEY,
         provider TEXT NOT NULL,
         return_to TEXT NOT NULL,
         expires_at INTEGER NOT NULL);)",
    // How many records each account holds per code and status, kept by the
    // database itself: a page's total is then a few rows to add up instead of
    // a walk over every record of a long history.
    R"(CREATE TABLE job_counts (
         customer_id INTEGER NOT NULL,
         service_code TEXT NOT NULL,
         status INTEGER NOT NULL,
         n INTEGER NOT NULL,
         PRIMARY KEY (customer_id, service_code, status));
       INSERT INTO job_counts (customer_id, service_code, status, n)
         SELECT customer_id, service_code, status, count(*) FROM jobs GROUP BY customer_id, service_code, status;
       CREATE TRIGGER jobs_counted_in AFTER INSERT ON jobs BEGIN
         INSERT INTO job_counts (customer_id, service_code, status, n)
           VALUES (NEW.customer_id, NEW.service_code, NEW.status, 1)
           ON CONFLICT (customer_id, service_code, status) DO UPDATE SET n = n + 1;
       END;
       CREATE TRIGGER jobs_counted_out AFTER DELETE ON jobs BEGIN
         UPDATE job_counts SET n = n - 1
           WHERE customer_id = OLD.customer_id AND service_code = OLD.service_code AND status = OLD.status;
       END;
       CREATE TRIGGER jobs_counted_again AFTER UPDATE OF customer_id, service_code, status ON jobs BEGIN
         UPDATE job_counts SET n = n - 1
           WHERE customer_id = OLD.customer_id AND service_code = OLD.service_code AND status = OLD.status;
         INSERT INTO job_counts (customer_id, service_code, status, n)
           VALUES (NEW.customer_id, NEW.service_code, NEW.status, 1)
           ON CONFLICT (customer_id, service_code, status) DO UPDATE SET n = n + 1;
       END;)",
    // Uses per customer and minute, for the limits; and frames too long to
    // travel in one database notification (written by instances sharing a
    // PostgreSQL database; here only so both schemas stay the same).
    R"(CREATE TABLE usage_counts (
         customer_id INTEGER NOT NULL,
         kind TEXT NOT NULL,
         window_start INTEGER NOT NULL,
         count INTEGER NOT NULL,
         PRIMARY KEY (customer_id, kind, window_start));
       CREATE INDEX usage_counts_window ON usage_counts(window_start);
       CREATE TABLE relayed_frames (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         customer_id INTEGER NOT NULL,
         frame TEXT NOT NULL,
         created_at INTEGER NOT NULL);)",
    // Remote merges as rows any instance claims, and secrets every instance shares.
    R"(CREATE TABLE merge_jobs (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         customer_id INTEGER NOT NULL,
         job_id TEXT NOT NULL,
         quality TEXT NOT NULL,
         params TEXT NOT NULL,
         state TEXT NOT NULL,
         owner TEXT NOT NULL DEFAULT '',
         lease_until INTEGER NOT NULL DEFAULT 0,
         attempts INTEGER NOT NULL DEFAULT 0,
         file_name TEXT NOT NULL DEFAULT '',
         result TEXT NOT NULL DEFAULT '',
         queued_at INTEGER NOT NULL,
         finished_at INTEGER NOT NULL DEFAULT 0,
         UNIQUE (customer_id, job_id, quality));
       CREATE INDEX merge_jobs_claimable ON merge_jobs(state, queued_at, id);
       CREATE INDEX jobs_customer_uid ON jobs(customer_id, uid);
       CREATE TABLE service_secrets (
         name TEXT PRIMARY KEY,
         value TEXT NOT NULL);)",
    // Failed tries and sends per address, name or client, over hours or a day.
    R"(CREATE TABLE attempt_counts (
         kind TEXT NOT NULL,
         key TEXT NOT NULL,
         bucket INTEGER NOT NULL,
         count INTEGER NOT NULL,
         PRIMARY KEY (kind, key, bucket));
       CREATE INDEX attempt_counts_bucket ON attempt_counts(bucket);)",
};

// The order is a contract with readCustomer, which reads by position: created_at must stay column
// 5. A column added in the middle shifts all that follow it.
constexpr std::string_view kCustomerColumns = "id, name, nickname, thumb, password_hash, created_at";

Customer readCustomer(const Statement& s) {
  return {s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5)};
}

// readJob serves this list and the listing below, so both need eleven columns in the same order.
// The listing's literal holds position 8, which keeps created_at at 9 and ended_at at 10.
constexpr std::string_view kJobColumns =
    "id, customer_id, uid, name, title, thumb, service_code, status, result, created_at, ended_at";
// A listing leaves out the result, the longest column, which no list shows.
constexpr std::string_view kListedJobColumns =
    "id, customer_id, uid, name, title, thumb, service_code, status, '', created_at, ended_at";

Job readJob(const Statement& s) {
  Job job;
  job.id = s.integer(0);
  job.customer = s.integer(1);
  job.uid = s.text(2);
  job.name = s.text(3);
  job.title = s.text(4);
  job.thumb = s.text(5);
  job.serviceCode = s.text(6);
  job.status = static_cast<int>(s.integer(7));
  job.result = s.text(8);
  job.createdAt = s.integer(9);
  job.endedAt = s.integer(10);
  return job;
}

constexpr std::string_view kMergeColumns =
    "id, customer_id, job_id, quality, params, state, owner, lease_until, attempts, file_name, result, queued_at, "
    "finished_at";

// Reads both a plain SELECT of kMergeColumns and the RETURNING of the same list in claimMerge, so
// a claimed row comes back in its updated form without a second query.
MergeJob readMergeJob(const Statement& s) {
  MergeJob job;
  job.id = s.integer(0);
  job.customer = s.integer(1);
  job.jobId = s.text(2);
  job.quality = s.text(3);
  job.params = s.text(4);
  job.state = s.text(5);
  job.owner = s.text(6);
  job.leaseUntil = s.integer(7);
  job.attempts = static_cast<int>(s.integer(8));
  job.fileName = s.text(9);
  job.result = s.text(10);
  job.queuedAt = s.integer(11);
  job.finishedAt = s.integer(12);
  return job;
}

// Expects the caller to hold the lock. The condition is spliced into the SQL, so it must be fixed
// text with its values bound separately. Only the first row is read, which is enough because the
// callers filter on unique keys: the id, the name, or the provider pair.
std::optional<Customer> oneCustomer(Connection& db, const std::string& where, const std::vector<Value>& values) {
  Statement s(db, "SELECT " + std::string(kCustomerColumns) + " FROM customers WHERE " + where);
  s.bind(values);
  if (!s.step()) return std::nullopt;
  return readCustomer(s);
}

}  // namespace

SqliteStore::SqliteStore(const std::string& path) : db_(std::make_unique<Connection>(path)) {
  // The order matters: SQLite cannot switch to write-ahead logging inside a transaction and
  // ignores a foreign_keys change there, and migrate opens one. foreign_keys belongs to the
  // connection rather than the file, so it is set at each opening; without it the REFERENCES
  // clauses may go unenforced.
  db_->useWriteAheadLog();
  db_->executeScript("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
  migrate();
}

SqliteStore::~SqliteStore() = default;

// Brings the schema up to date in one transaction. SQLite's table changes are transactional too,
// so a step that fails takes the earlier steps and the version number back with it.
void SqliteStore::migrate() {
  const std::lock_guard lock(mutex_);
  db_->executeScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  // The write lock is taken before the version is read. A second process opening the same file
  // waits here and then reads the version the first one left, instead of running the same steps
  // again.
  db_->executeScript("BEGIN IMMEDIATE");
  try {
    std::int64_t version = 0;
    {
      Statement s(*db_, "SELECT version FROM schema_version");
      if (s.step()) {
        version = s.integer(0);
      } else {
        // The table holds a single row. A new file gets it here with version 0, so the UPDATE in
        // the loop below has a row to change.
        execute(*db_, "INSERT INTO schema_version (version) VALUES (0)");
      }
    }
    const auto known = static_cast<std::int64_t>(std::size(kMigrations));
    // A file beyond the known steps is refused, since this code cannot tell what its tables look
    // like.
    if (version > known) {
      throw std::runtime_error("the database was written by a newer service (schema " + std::to_string(version) + ")");
    }
    // Entry n takes the schema from version n to n + 1. With five entries and a file at version 3,
    // entries 3 and 4 run and the stored version becomes 4, then 5. Adding a step means appending
    // to the array.
    for (auto next = version; next < known; ++next) {
      db_->executeScript(kMigrations[next]);
      execute(*db_, "UPDATE schema_version SET version = ?", {next + 1});
    }
    db_->executeScript("COMMIT");
  } catch (...) {
    // A failed COMMIT ends up here as well, so no transaction stays open on the connection.
    db_->rollback();
    throw;
  }
}

int SqliteStore::schemaVersion() {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "SELECT version FROM schema_version");
  return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

std::optional<Customer> SqliteStore::customerById(CustomerId id) {
  const std::lock_guard lock(mutex_);
  return oneCustomer(*db_, "id = ?", {id});
}

std::optional<Customer> SqliteStore::customerByName(const std::string& name) {
  const std::lock_guard lock(mutex_);
  return oneCustomer(*db_, "name = ?", {name});
}

std::optional<Customer> SqliteStore::customerByProvider(const std::string& provider, const std::string& userId) {
  const std::lock_guard lock(mutex_);
  // The last condition repeats the one on the customers_provider index. SQLite uses a partial
  // index only when the query's own WHERE implies the index's, which a bound provider value alone
  // does not show.
  return oneCustomer(*db_, "provider = ? AND provider_user_id = ? AND provider <> ''", {provider, userId});
}

std::optional<CustomerId> SqliteStore::createCustomer(const NewCustomer& c) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_,
              "INSERT INTO customers (name, nickname, thumb, password_hash, provider, provider_user_id, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)");
  s.bind({c.name, c.nickname, c.thumb, c.passwordHash, c.provider, c.providerUserId, c.createdAt});
  // A refusal means a constraint was hit, such as a name already taken or a provider pair already
  // linked; other errors throw.
  if (!s.runAllowingConstraint()) return std::nullopt;
  // Read under the same lock as the insert, because another insert on this connection would
  // replace the value.
  return db_->lastInsertId();
}

void SqliteStore::setPasswordHash(CustomerId id, const std::string& hash) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "UPDATE customers SET password_hash = ? WHERE id = ?", {hash, id});
}

void SqliteStore::saveToken(const std::string& tokenHash, CustomerId customer, std::int64_t expiresAt) {
  const std::lock_guard lock(mutex_);
  // A hash already stored or an unknown customer breaks a constraint, and here that throws instead
  // of being reported as a result.
  execute(*db_, "INSERT INTO tokens (hash, customer_id, expires_at) VALUES (?, ?, ?)", {tokenHash, customer, expiresAt});
}

// Expired and revoked tokens are returned too, with both facts in the record; the caller decides
// whether the token still counts.
std::optional<TokenRecord> SqliteStore::token(const std::string& tokenHash) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "SELECT customer_id, expires_at, revoked FROM tokens WHERE hash = ?");
  s.bind({tokenHash});
  if (!s.step()) return std::nullopt;
  return TokenRecord{s.integer(0), s.integer(1), s.integer(2) != 0};
}

void SqliteStore::revokeTokens(CustomerId customer) {
  const std::lock_guard lock(mutex_);
  // The rows are marked, not deleted, so a later lookup still finds the token and sees that it was
  // revoked.
  execute(*db_, "UPDATE tokens SET revoked = 1 WHERE customer_id = ?", {customer});
}

// Checks the age of the stored code and replaces it in one statement, so two requests cannot both
// pass the check. With a code sent at 1000 and notSentAfter 940, the condition 1000 <= 940 fails
// and the old code stays; with notSentAfter 1000 it is replaced and its tries start again at 0.
bool SqliteStore::putCodeUnlessRecent(const CodeRecord& code, std::int64_t notSentAfter) {
  const std::lock_guard lock(mutex_);
  execute(*db_,
          "INSERT INTO codes (address, hash, sent_at, expires_at, tries) VALUES (?, ?, ?, ?, 0) "
          "ON CONFLICT(address) DO UPDATE SET hash = excluded.hash, sent_at = excluded.sent_at, "
          "expires_at = excluded.expires_at, tries = 0 WHERE codes.sent_at <= ?",
          {code.address, code.hash, code.sentAt, code.expiresAt, notSentAfter});
  // An upsert whose WHERE fails changes no row, so zero here means that a recent code was kept.
  return db_->changes() > 0;
}

std::optional<CodeRecord> SqliteStore::code(const std::string& address) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "SELECT address, hash, sent_at, expires_at, tries FROM codes WHERE address = ?");
  s.bind({address});
  if (!s.step()) return std::nullopt;
  return CodeRecord{s.text(0), s.text(1), s.integer(2), s.integer(3), static_cast<int>(s.integer(4))};
}

// Adds the try and reads the new total in one statement, so concurrent tries get different
// numbers. The first try answers 1; 0 means the address has no code.
int SqliteStore::countCodeTry(const std::string& address) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "UPDATE codes SET tries = tries + 1 WHERE address = ? RETURNING tries");
  s.bind({address});
  const int tries = s.step() ? static_cast<int>(s.integer(0)) : 0;
  // RETURNING hands out its row before the statement has ended. Stepping on finishes it here,
  // where an error is still thrown.
  while (s.step()) {
  }
  return tries;
}

// The delete is itself the check: address and hash must both match, and of two callers with the
// same code only one removes the row and gets true. A wrong hash leaves the code in place.
bool SqliteStore::consumeCode(const std::string& address, const std::string& hash) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "DELETE FROM codes WHERE address = ? AND hash = ?", {address, hash});
  return db_->changes() > 0;
}

void SqliteStore::deleteCode(const std::string& address) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "DELETE FROM codes WHERE address = ?", {address});
}

std::int64_t SqliteStore::addJob(const Job& job) {
  const std::lock_guard lock(mutex_);
  execute(*db_,
          "INSERT INTO jobs (customer_id, uid, name, title, thumb, service_code, status, result, created_at, ended_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {job.customer, job.uid, job.name, job.title, job.thumb, job.serviceCode, std::int64_t{job.status},
           job.result, job.createdAt, job.endedAt});
  // This is the id of the jobs row even though the insert trigger may add a job_counts row: SQLite
  // restores the last insert id when a trigger ends. The id in the given job is not used.
  return db_->lastInsertId();
}

// Builds one condition for two tables: job_counts gives the total and jobs gives the page, and
// both have the three columns filtered on. Values are added in the order of their question marks.
// With only a status given they are customer and status for the total, then limit and offset are
// appended for the page.
JobPage SqliteStore::jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) {
  std::string where = " WHERE customer_id = ?";
  std::vector<Value> values{customer};
  if (filter.status) {
    where += " AND status = ?";
    values.emplace_back(std::int64_t{*filter.status});
  }
  if (filter.serviceCode) {
    where += " AND service_code = ?";
    values.emplace_back(*filter.serviceCode);
  }
  const std::lock_guard lock(mutex_);
  JobPage page;
  {
    // Adds up the counters the triggers maintain. Without a service filter, counters of 3 and 2
    // give 5; a customer with no counters gives 0, because coalesce replaces the NULL sum.
    Statement s(*db_, "SELECT coalesce(sum(n), 0) FROM job_counts" + where);
    s.bind(values);
    if (s.step()) page.count = s.integer(0);
  }
  // Appended only now, since the total's statement has no placeholders for them.
  values.emplace_back(limit);
  values.emplace_back(offset);
  Statement s(*db_,
              "SELECT " + std::string(kListedJobColumns) + " FROM jobs" + where + " ORDER BY id DESC LIMIT ? OFFSET ?");
  s.bind(values);
  while (s.step()) page.list.push_back(readJob(s));
  return page;
}

std::optional<Job> SqliteStore::job(CustomerId customer, std::int64_t id) {
  const std::lock_guard lock(mutex_);
  // The customer is part of the condition, so another customer's job looks the same as one that
  // does not exist.
  Statement s(*db_, "SELECT " + std::string(kJobColumns) + " FROM jobs WHERE id = ? AND customer_id = ?");
  s.bind({id, customer});
  if (!s.step()) return std::nullopt;
  return readJob(s);
}

bool SqliteStore::deleteJob(CustomerId customer, std::int64_t id) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "DELETE FROM jobs WHERE id = ? AND customer_id = ?", {id, customer});
  // The changed-row count leaves out what triggers do, so the job_counts update does not disturb
  // this answer.
  return db_->changes() > 0;
}

// Deletes the oldest jobs beyond keep, passing over those with the spared status. With 10 jobs and
// keep 7 the limit is 3, so the three lowest ids without that status go. Spared jobs do count
// towards the 10, so if nine are spared only one can go and more than keep remain. The max
// matters: SQLite reads a negative LIMIT as no limit, which would delete every unspared job of a
// customer below keep.
std::int64_t SqliteStore::trimJobs(CustomerId customer, std::int64_t keep, int sparedStatus) {
  const std::lock_guard lock(mutex_);
  execute(*db_,
          "DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE customer_id = ? AND status <> ? ORDER BY id "
          "LIMIT max((SELECT count(*) FROM jobs WHERE customer_id = ?) - ?, 0))",
          {customer, std::int64_t{sparedStatus}, customer, keep});
  return db_->changes();
}

// The uid is not unique in the table, so several rows may change, and the answer is how many did.
// The update trigger moves each one from its old status counter to the new one.
int SqliteStore::setJobStatus(CustomerId customer, const std::string& uid, int status, std::int64_t endedAt) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "UPDATE jobs SET status = ?, ended_at = ? WHERE customer_id = ? AND uid = ?",
          {std::int64_t{status}, endedAt, customer, uid});
  return db_->changes();
}

std::optional<MergeJob> SqliteStore::mergeJob(CustomerId customer, const std::string& jobId,
                                              const std::string& quality) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "SELECT " + std::string(kMergeColumns) +
                       " FROM merge_jobs WHERE customer_id = ? AND job_id = ? AND quality = ?");
  s.bind({customer, jobId, quality});
  if (!s.step()) return std::nullopt;
  return readMergeJob(s);
}

// Queues a merge unless one for the same customer, job and quality still stands. A new triple is
// inserted; a failed row, or a succeeded one whose file is the vanished file named by the caller,
// is reset under its old id with its attempts back at 0. Queued, running and other succeeded rows
// are left alone.
bool SqliteStore::enqueueMerge(const NewMergeJob& job) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_,
              "INSERT INTO merge_jobs (customer_id, job_id, quality, params, state, queued_at) "
              "VALUES (?, ?, ?, ?, 'queued', ?) "
              "ON CONFLICT (customer_id, job_id, quality) DO UPDATE SET params = excluded.params, state = 'queued', "
              "owner = '', lease_until = 0, attempts = 0, file_name = '', result = '', "
              "queued_at = excluded.queued_at, finished_at = 0 "
              "WHERE merge_jobs.state = 'failed' OR (merge_jobs.state = 'succeeded' AND merge_jobs.file_name = ?) "
              "RETURNING id");
  s.bind({job.customer, job.jobId, job.quality, job.params, job.queuedAt, job.vanishedFile});
  // RETURNING gives a row only when something was inserted or reset, so no row means the existing
  // merge was kept.
  const bool queued = s.step();
  while (s.step()) {
  }
  return queued;
}

std::int64_t SqliteStore::countQueuedMerges() {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "SELECT count(*) FROM merge_jobs WHERE state = 'queued'");
  return s.step() ? s.integer(0) : 0;
}

std::int64_t SqliteStore::countActiveMerges(CustomerId customer) {
  const std::lock_guard lock(mutex_);
  // A running row counts even when its lease has run out, since it keeps that state until it is
  // claimed again, released or finished.
  Statement s(*db_, "SELECT count(*) FROM merge_jobs WHERE customer_id = ? AND state IN ('queued', 'running')");
  s.bind({customer});
  return s.step() ? s.integer(0) : 0;
}

// Takes the next merge for this owner in two steps inside one transaction: choose an id, then mark
// that row as running. With nothing to take, the empty transaction still commits and the answer is
// nullopt.
std::optional<MergeJob> SqliteStore::claimMerge(const std::string& owner, std::int64_t now,
                                                std::int64_t leaseUntil) {
  const std::lock_guard lock(mutex_);
  // Another process may share the file: the write lock is taken before the
  // choice, so no two of them choose the same row.
  execute(*db_, "BEGIN IMMEDIATE");
  try {
    std::optional<MergeJob> claimed;
    std::optional<std::int64_t> id;
    {
      // A running row whose lease ended is claimable as well: at now 100 a lease until 99
      // qualifies and one until 100 does not. Such a row keeps its first queued_at, so it can come
      // before merges queued later.
      Statement s(*db_,
                  "SELECT id FROM merge_jobs WHERE state = 'queued' OR (state = 'running' AND lease_until < ?) "
                  "ORDER BY queued_at, id LIMIT 1");
      s.bind({now});
      if (s.step()) id = s.integer(0);
    }
    if (id) {
      // Each claim counts as an attempt, including one that takes over an expired lease.
      Statement s(*db_, "UPDATE merge_jobs SET state = 'running', owner = ?, lease_until = ?, attempts = attempts + 1 "
                       "WHERE id = ? RETURNING " + std::string(kMergeColumns));
      s.bind({owner, leaseUntil, *id});
      if (s.step()) claimed = readMergeJob(s);
      // The update is run to its end before the COMMIT that makes the claim visible to other
      // processes.
      while (s.step()) {
      }
    }
    execute(*db_, "COMMIT");
    return claimed;
  } catch (...) {
    db_->rollback();
    throw;
  }
}

// Extends the lease only while this owner still holds the running row. False tells a worker that
// its claim is gone. A lease that has run out can still be renewed as long as nobody else has
// claimed the row.
bool SqliteStore::renewMerge(std::int64_t id, const std::string& owner, std::int64_t leaseUntil) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "UPDATE merge_jobs SET lease_until = ? WHERE id = ? AND owner = ? AND state = 'running'",
          {leaseUntil, id, owner});
  return db_->changes() > 0;
}

// Records the outcome only for the current owner. A worker whose lease expired and whose row was
// claimed under another name matches nothing, gets false, and cannot overwrite the new owner's
// work.
bool SqliteStore::finishMerge(std::int64_t id, const std::string& owner, bool succeeded, const std::string& fileName,
                              const std::string& result, std::int64_t now) {
  const std::lock_guard lock(mutex_);
  execute(*db_,
          "UPDATE merge_jobs SET state = ?, file_name = ?, result = ?, finished_at = ?, owner = '', lease_until = 0 "
          "WHERE id = ? AND owner = ? AND state = 'running'",
          {std::string(succeeded ? "succeeded" : "failed"), fileName, result, now, id, owner});
  return db_->changes() > 0;
}

// Gives a claimed merge back without charging it an attempt: a claim that raised attempts from 2
// to 3 is undone to 2. queued_at is left as it was, so the merge keeps its place in line.
bool SqliteStore::releaseMerge(std::int64_t id, const std::string& owner) {
  const std::lock_guard lock(mutex_);
  execute(*db_,
          "UPDATE merge_jobs SET state = 'queued', owner = '', lease_until = 0, attempts = max(attempts - 1, 0) "
          "WHERE id = ? AND owner = ? AND state = 'running'",
          {id, owner});
  return db_->changes() > 0;
}

std::int64_t SqliteStore::forgetMerges(std::int64_t finishedBefore) {
  const std::lock_guard lock(mutex_);
  // The state test is needed besides the time: rows still queued or running have finished_at 0,
  // which is below any positive cutoff.
  execute(*db_, "DELETE FROM merge_jobs WHERE state IN ('succeeded', 'failed') AND finished_at < ?", {finishedBefore});
  return db_->changes();
}

// The first candidate stored under a name wins. Later callers insert nothing and read back the
// stored value, so instances that start together with different candidates end up with the same
// secret. Use the returned value, not the candidate.
std::string SqliteStore::keepSecret(const std::string& name, const std::string& candidate) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "INSERT INTO service_secrets (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING",
          {name, candidate});
  Statement s(*db_, "SELECT value FROM service_secrets WHERE name = ?");
  s.bind({name});
  if (!s.step()) db_->fail("keeping a secret");
  return s.text(0);
}

void SqliteStore::putOAuthState(const OAuthState& state) {
  const std::lock_guard lock(mutex_);
  // The cutoff is derived from the new state's expiry, as no current time is passed in. For an
  // expiry of 100000 it is 100000 - 86400 = 13600, and states that expired before that are
  // removed.
  execute(*db_, "DELETE FROM oauth_states WHERE expires_at < ?", {state.expiresAt - 24 * 3600});
  execute(*db_, "INSERT INTO oauth_states (state, provider, return_to, expires_at) VALUES (?, ?, ?, ?)",
          {state.state, state.provider, state.returnTo, state.expiresAt});
}

// Reading a state also deletes it, so it can be taken once; a second call with the same value
// finds nothing. Expiry is not checked here but returned for the caller to judge.
std::optional<OAuthState> SqliteStore::takeOAuthState(const std::string& state) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "DELETE FROM oauth_states WHERE state = ? RETURNING state, provider, return_to, expires_at");
  s.bind({state});
  if (!s.step()) return std::nullopt;
  // The columns are copied out before the next step, which ends the row they belong to.
  OAuthState found{s.text(0), s.text(1), s.text(2), s.integer(3)};
  while (s.step()) {
  }
  return found;
}

// Inserts a counter at 1 or adds to the existing one, and answers the total including this use:
// the third use of a kind in one window returns 3. Doing both in one statement gives concurrent
// uses different totals.
std::int64_t SqliteStore::countUse(CustomerId customer, const std::string& kind, std::int64_t windowStart) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_,
              "INSERT INTO usage_counts (customer_id, kind, window_start, count) VALUES (?, ?, ?, 1) "
              "ON CONFLICT (customer_id, kind, window_start) DO UPDATE SET count = count + 1 RETURNING count");
  s.bind({customer, kind, windowStart});
  const std::int64_t count = s.step() ? s.integer(0) : 0;
  while (s.step()) {
  }
  return count;
}

void SqliteStore::forgetUsesBefore(std::int64_t windowStart) {
  const std::lock_guard lock(mutex_);
  // The given window itself is kept; only earlier ones go.
  execute(*db_, "DELETE FROM usage_counts WHERE window_start < ?", {windowStart});
}

// Adds the attempt to its bucket, then sums the buckets from since on. With 2 in bucket 10 and 1
// in bucket 11, an attempt in bucket 11 with since 10 makes that bucket 2 and returns 4. The new
// attempt is part of the sum only when its bucket is not below since.
std::int64_t SqliteStore::countAttempt(const std::string& kind, const std::string& key, std::int64_t bucket,
                                       std::int64_t since) {
  const std::lock_guard lock(mutex_);
  execute(*db_,
          "INSERT INTO attempt_counts (kind, key, bucket, count) VALUES (?, ?, ?, 1) "
          "ON CONFLICT (kind, key, bucket) DO UPDATE SET count = count + 1",
          {kind, key, bucket});
  Statement s(*db_, "SELECT coalesce(sum(count), 0) FROM attempt_counts WHERE kind = ? AND key = ? AND bucket >= ?");
  s.bind({kind, key, since});
  const std::int64_t count = s.step() ? s.integer(0) : 0;
  while (s.step()) {
  }
  return count;
}

// The same sum as in countAttempt without adding to it, so a limit can be checked without using it
// up. No matching buckets give 0.
std::int64_t SqliteStore::attempts(const std::string& kind, const std::string& key, std::int64_t since) {
  const std::lock_guard lock(mutex_);
  Statement s(*db_, "SELECT coalesce(sum(count), 0) FROM attempt_counts WHERE kind = ? AND key = ? AND bucket >= ?");
  s.bind({kind, key, since});
  const std::int64_t count = s.step() ? s.integer(0) : 0;
  while (s.step()) {
  }
  return count;
}

// A cutoff later than a since still in use would lower the sums above, so it must not pass the
// oldest bucket that callers count from.
void SqliteStore::forgetAttemptsBefore(std::int64_t bucket) {
  const std::lock_guard lock(mutex_);
  execute(*db_, "DELETE FROM attempt_counts WHERE bucket < ?", {bucket});
}

}  // namespace kelvo::service::store
