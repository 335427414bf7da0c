/*
 * Turns one result row into one record, by column position alone, so a reader stays right only
 * while the SELECT or RETURNING list behind it keeps its order. Statuses, tries and attempts
 * arrive as 64-bit numbers and are narrowed to int here. One function goes the other way and lays
 * a new customer out for binding.
 */
#include "service/store/sql/rows.h"

namespace kelvo::service::store::sql {

Customer readCustomer(const Row& row) {
  return {row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4), row.integer(5)};
}

TokenRecord readToken(const Row& row) { return {row.integer(0), row.integer(1), row.flag(2)}; }

CodeRecord readCode(const Row& row) {
  return {row.text(0), row.text(1), row.integer(2), row.integer(3), static_cast<int>(row.integer(4))};
}

Job readJob(const Row& row) {
  Job job;
  job.id = row.integer(0);
  job.customer = row.integer(1);
  job.uid = row.text(2);
  job.name = row.text(3);
  job.title = row.text(4);
  job.thumb = row.text(5);
  job.serviceCode = row.text(6);
  job.status = static_cast<int>(row.integer(7));
  job.result = row.text(8);
  job.createdAt = row.integer(9);
  job.endedAt = row.integer(10);
  return job;
}

MergeJob readMergeJob(const Row& row) {
  MergeJob job;
  job.id = row.integer(0);
  job.customer = row.integer(1);
  job.jobId = row.text(2);
  job.quality = row.text(3);
  job.params = row.text(4);
  job.state = row.text(5);
  job.owner = row.text(6);
  job.leaseUntil = row.integer(7);
  job.attempts = static_cast<int>(row.integer(8));
  job.fileName = row.text(9);
  job.result = row.text(10);
  job.queuedAt = row.integer(11);
  job.finishedAt = row.integer(12);
  return job;
}

OAuthState readSignInState(const Row& row) { return {row.text(0), row.text(1), row.text(2), row.integer(3)}; }

// The order is that of $1 to $7 in insertCustomer. Texts are bound as views, so `c` has to outlive
// the run.
Values customerValues(const NewCustomer& c) {
  return {c.name, c.nickname, c.thumb, c.passwordHash, c.provider, c.providerUserId, c.createdAt};
}

}  // namespace kelvo::service::store::sql
