/*
 * Builds the table of SQL texts, one slot for each Id, that the store's methods run. Placeholders
 * are numbered in the order the callers list their values, and result columns stand in the order
 * the row readers expect, so a text, its call and its reader have to change together. Where
 * callers may collide, a single statement decides through ON CONFLICT, a WHERE on state and owner,
 * or RETURNING. Two helpers adapt text: one swaps the placeholder mark, the other wraps a caller's
 * choice of row in the claim.
 */
#include "service/store/sql/statements.h"

namespace kelvo::service::store::sql {

// The table is built on the first call, which C++ guarantees happens once even with several
// threads, and later calls answer the same one.
const std::array<Statement, kStatements>& statements() {
  static const std::array<Statement, kStatements> all = [] {
    const std::string customer = "SELECT " + std::string(kCustomerColumns) + " FROM customers WHERE ";
    std::array<Statement, kStatements> made;
    const auto put = [&made](Id id, std::string_view name, std::string text) {
      // The Id's number is the slot, so the order of the calls below is free, but a new Id needs
      // its own `put`: nothing here notices a slot left unfilled.
      made[static_cast<std::size_t>(id)] = Statement{name, std::move(text)};
    };
    put(Id::customerById, "customer_by_id", customer + "id = $1");
    put(Id::customerByName, "customer_by_name", customer + "name = $1");
    put(Id::customerByProvider, "customer_by_provider",
        customer + "provider = $1 AND provider_user_id = $2 AND provider <> ''");
    put(Id::insertCustomer, "insert_customer",
        "INSERT INTO customers (name, nickname, thumb, password_hash, provider, provider_user_id, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)");
    put(Id::setPasswordHash, "set_password_hash", "UPDATE customers SET password_hash = $2 WHERE id = $1");
    put(Id::saveToken, "save_token", "INSERT INTO tokens (hash, customer_id, expires_at) VALUES ($1, $2, $3)");
    put(Id::token, "token", "SELECT customer_id, expires_at, revoked FROM tokens WHERE hash = $1");
    // Tokens are marked and not deleted, so a later lookup still finds the record, with its
    // revoked flag set.
    put(Id::revokeTokens, "revoke_tokens", "UPDATE tokens SET revoked = TRUE WHERE customer_id = $1");
    // When the WHERE fails, the conflict neither updates nor returns a row, which is how the
    // caller learns the earlier code stayed. A replacement starts again at 0 tries.
    put(Id::putCodeUnlessRecent, "put_code_unless_recent",
        "INSERT INTO codes (address, hash, sent_at, expires_at, tries) VALUES ($1, $2, $3, $4, 0) "
        "ON CONFLICT (address) DO UPDATE SET hash = excluded.hash, sent_at = excluded.sent_at, "
        "expires_at = excluded.expires_at, tries = 0 WHERE codes.sent_at <= $5 RETURNING 1");
    put(Id::code, "code", "SELECT address, hash, sent_at, expires_at, tries FROM codes WHERE address = $1");
    put(Id::countCodeTry, "count_code_try", "UPDATE codes SET tries = tries + 1 WHERE address = $1 RETURNING tries");
    put(Id::consumeCode, "consume_code", "DELETE FROM codes WHERE address = $1 AND hash = $2");
    put(Id::deleteCode, "delete_code", "DELETE FROM codes WHERE address = $1");
    put(Id::addJob, "add_job",
        "INSERT INTO jobs (customer_id, uid, name, title, thumb, service_code, status, result, created_at, ended_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id");
    put(Id::job, "job", "SELECT " + std::string(kJobColumns) + " FROM jobs WHERE id = $1 AND customer_id = $2");
    put(Id::deleteJob, "delete_job", "DELETE FROM jobs WHERE id = $1 AND customer_id = $2");
    // The total comes from job_counts, kept with every change to jobs, rather
    // than from a count over a long history.
    put(Id::trimJobs, "trim_jobs",
        "DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE customer_id = $1 AND status <> $2 ORDER BY id "
        "LIMIT (SELECT CASE WHEN total > $3 THEN total - $3 ELSE 0 END FROM "
        "(SELECT CAST(coalesce(sum(n), 0) AS BIGINT) AS total FROM job_counts WHERE customer_id = $1) AS counted))");
    put(Id::setJobStatus, "set_job_status",
        "UPDATE jobs SET status = $3, ended_at = $4 WHERE customer_id = $1 AND uid = $2");
    put(Id::mergeJob, "merge_job",
        "SELECT " + std::string(kMergeColumns) +
            " FROM merge_jobs WHERE customer_id = $1 AND job_id = $2 AND quality = $3");
    // There is one row for each customer, job and quality. A failed row is queued again; a
    // succeeded one only if its file name is still $6, so a late report about an older file does
    // not undo a newer result. Queued and running rows are left alone and return no id. Queuing
    // again wipes the lease, attempts and result of the previous run.
    put(Id::enqueueMerge, "enqueue_merge",
        "INSERT INTO merge_jobs (customer_id, job_id, quality, params, state, queued_at) "
        "VALUES ($1, $2, $3, $4, 'queued', $5) "
        "ON CONFLICT (customer_id, job_id, quality) DO UPDATE SET params = excluded.params, state = 'queued', "
        "owner = '', lease_until = 0, attempts = 0, file_name = '', result = '', "
        "queued_at = excluded.queued_at, finished_at = 0 "
        "WHERE merge_jobs.state = 'failed' OR (merge_jobs.state = 'succeeded' AND merge_jobs.file_name = $6) "
        "RETURNING id");
    put(Id::countQueuedMerges, "count_queued_merges", "SELECT count(*) FROM merge_jobs WHERE state = 'queued'");
    put(Id::countActiveMerges, "count_active_merges",
        "SELECT count(*) FROM merge_jobs WHERE customer_id = $1 AND state IN ('queued', 'running')");
    put(Id::renewMerge, "renew_merge",
        "UPDATE merge_jobs SET lease_until = $3 WHERE id = $1 AND owner = $2 AND state = 'running'");
    // Leaving 'running' means a second finish changes nothing, so the first result stands.
    put(Id::finishMerge, "finish_merge",
        "UPDATE merge_jobs SET state = $3, file_name = $4, result = $5, finished_at = $6, owner = '', "
        "lease_until = 0 WHERE id = $1 AND owner = $2 AND state = 'running'");
    // Gives back the attempt the claim added: a claim takes attempts from 2 to 3, a release back
    // to 2. The CASE keeps the number from going below 0.
    put(Id::releaseMerge, "release_merge",
        "UPDATE merge_jobs SET state = 'queued', owner = '', lease_until = 0, "
        "attempts = CASE WHEN attempts > 0 THEN attempts - 1 ELSE 0 END "
        "WHERE id = $1 AND owner = $2 AND state = 'running'");
    // A cancelled job ends as 'failed', so enqueueMerge can queue it again.
    put(Id::cancelMerge, "cancel_merge",
        "UPDATE merge_jobs SET state = 'failed', result = $2, finished_at = $3, owner = '', lease_until = 0 "
        "WHERE id = $1 AND state IN ('queued', 'running')");
    // The state test matters because a job queued again has finished_at 0, which is below any
    // positive cutoff. A job finished exactly at the cutoff stays.
    put(Id::forgetMerges, "forget_merges",
        "DELETE FROM merge_jobs WHERE state IN ('succeeded', 'failed') AND finished_at < $1");
    put(Id::offerSecret, "offer_secret",
        "INSERT INTO service_secrets (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING");
    put(Id::secret, "secret", "SELECT value FROM service_secrets WHERE name = $1");
    put(Id::forgetOldSignInStates, "forget_old_oauth_states", "DELETE FROM oauth_states WHERE expires_at < $1");
    put(Id::putSignInState, "put_oauth_state",
        "INSERT INTO oauth_states (state, provider, return_to, expires_at) VALUES ($1, $2, $3, $4)");
    put(Id::takeSignInState, "take_oauth_state",
        "DELETE FROM oauth_states WHERE state = $1 RETURNING state, provider, return_to, expires_at");
    // The row is locked by the upsert, so concurrent uses on any instance each get their own count.
    put(Id::countUse, "count_use",
        "INSERT INTO usage_counts (customer_id, kind, window_start, count) VALUES ($1, $2, $3, 1) "
        "ON CONFLICT (customer_id, kind, window_start) DO UPDATE SET count = usage_counts.count + 1 RETURNING count");
    put(Id::forgetUsesBefore, "forget_uses_before", "DELETE FROM usage_counts WHERE window_start < $1");
    // Returns no count, because the figure callers want may span several buckets; the attempts
    // statement sums them.
    put(Id::countAttempt, "count_attempt",
        "INSERT INTO attempt_counts (kind, key, bucket, count) VALUES ($1, $2, $3, 1) "
        "ON CONFLICT (kind, key, bucket) DO UPDATE SET count = attempt_counts.count + 1");
    // With no matching rows sum gives NULL, which coalesce turns into 0. PostgreSQL sums bigint
    // columns as numeric, so the cast keeps the answer a 64-bit integer.
    put(Id::attempts, "attempts",
        "SELECT CAST(coalesce(sum(count), 0) AS BIGINT) FROM attempt_counts "
        "WHERE kind = $1 AND key = $2 AND bucket >= $3");
    put(Id::forgetAttemptsBefore, "forget_attempts_before", "DELETE FROM attempt_counts WHERE bucket < $1");
    return made;
  }();
  return all;
}

// With mark '?', "id = $1" becomes "id = ?1", a numbered parameter in SQLite. Every '$' is
// replaced, even inside quotes, so the texts must use it for placeholders only.
std::string placeholders(std::string_view text, char mark) {
  std::string out(text);
  for (char& c : out) {
    if (c == '$') c = mark;
  }
  return out;
}

// `chosen` is pasted in as SQL, so it must come from the program's own code, never from input. It
// has to yield one id; if it yields NULL, no row matches and nothing is claimed. $1 is the owner
// and $3 the lease end; $2 does not appear in this part.
std::string claimMerge(std::string_view chosen) {
  return "UPDATE merge_jobs SET state = 'running', owner = $1, lease_until = $3, attempts = attempts + 1 WHERE id = " +
         std::string(chosen) + " RETURNING " + std::string(kMergeColumns);
}

}  // namespace kelvo::service::store::sql
