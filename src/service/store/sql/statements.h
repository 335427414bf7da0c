#pragma once
// The statements both databases run, written once in PostgreSQL's words with
// its numbered placeholders ($1, $2 ...) and only what SQLite reads the same.
// What the engines do differently (taking a merge row, a History page, a name
// already taken) is theirs; they build those from the column lists here.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::service::store::sql {

enum class Id : std::size_t {
  customerById,
  customerByName,
  customerByProvider,
  insertCustomer,  // no answer of its own: each engine says how a taken name shows
  setPasswordHash,
  saveToken,
  token,
  revokeTokens,
  putCodeUnlessRecent,  // answers a row when it stored the code
  code,
  countCodeTry,
  consumeCode,
  deleteCode,
  addJob,
  job,
  deleteJob,
  trimJobs,
  setJobStatus,
  mergeJob,
  enqueueMerge,  // answers a row when it queued the job
  countQueuedMerges,
  countActiveMerges,
  renewMerge,
  finishMerge,
  releaseMerge,
  cancelMerge,
  forgetMerges,
  offerSecret,
  secret,
  forgetOldSignInStates,
  putSignInState,
  takeSignInState,
  countUse,
  forgetUsesBefore,
  countAttempt,
  attempts,
  forgetAttemptsBefore,
  count
};

struct Statement {
  std::string_view name;  // what PostgreSQL prepares it as
  std::string text;
};

inline constexpr std::size_t kStatements = static_cast<std::size_t>(Id::count);

const std::array<Statement, kStatements>& statements();
inline const Statement& statement(Id id) { return statements()[static_cast<std::size_t>(id)]; }

// The statement with `mark` in place of each "$": "?" turns "$2" into
// SQLite's "?2", which binds the same second value.
std::string placeholders(std::string_view text, char mark);

// Columns in the order rows.h reads them.
inline constexpr std::string_view kCustomerColumns = "id, name, nickname, thumb, password_hash, created_at";
inline constexpr std::string_view kJobColumns =
    "id, customer_id, uid, name, title, thumb, service_code, status, result, created_at, ended_at";
// A listing leaves out the result, the longest column, which no list shows.
inline constexpr std::string_view kListedJobColumns =
    "id, customer_id, uid, name, title, thumb, service_code, status, '', created_at, ended_at";
inline constexpr std::string_view kMergeColumns =
    "id, customer_id, job_id, quality, params, state, owner, lease_until, attempts, file_name, result, queued_at, "
    "finished_at";

// Taking a merge row, with values (owner, now, leaseUntil): the row to take
// (the oldest queued, or running under a lease that ended before now) ...
inline constexpr std::string_view kClaimableMerge =
    "SELECT id FROM merge_jobs WHERE state = 'queued' OR (state = 'running' AND lease_until < $2) "
    "ORDER BY queued_at, id LIMIT 1";
// ... and taking the row `chosen` names, answering it.
std::string claimMerge(std::string_view chosen);

}  // namespace kelvo::service::store::sql
