#pragma once
// The History records of each customer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/ids.h"

namespace kelvo::service::store {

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

// Every method is safe to call from many threads at once; times are seconds
// since 1970-01-01 UTC.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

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
};

}  // namespace kelvo::service::store
