#include "service/store/sqlite/sqlite_schema.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo::service::store::sqlite {
namespace {

// Each entry moves the schema one version up; never edit a published one. The
// versions match the PostgreSQL store's: same tables, columns and constraints,
// written in this engine's words.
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

}  // namespace

void migrate(Connection& db) {
  db.executeScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  db.executeScript("BEGIN IMMEDIATE");
  try {
    std::int64_t version = 0;
    {
      Statement s(db, "SELECT version FROM schema_version");
      if (s.step()) {
        version = s.integer(0);
      } else {
        execute(db, "INSERT INTO schema_version (version) VALUES (0)");
      }
    }
    const auto known = static_cast<std::int64_t>(std::size(kMigrations));
    if (version > known) {
      throw std::runtime_error("the database was written by a newer service (schema " + std::to_string(version) + ")");
    }
    for (auto next = version; next < known; ++next) {
      db.executeScript(kMigrations[next]);
      execute(db, "UPDATE schema_version SET version = ?", {next + 1});
    }
    db.executeScript("COMMIT");
  } catch (...) {
    db.rollback();
    throw;
  }
}

int schemaVersion(Connection& db) {
  Statement s(db, "SELECT version FROM schema_version");
  return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

}  // namespace kelvo::service::store::sqlite
