#pragma once
// The customer's job history: recording a parse, pages of records, one
// record, deletion. A customer reaches only their own records; another's id
// answers as not found.
#include <string>

#include "service/clock.h"
#include "service/envelope.h"
#include "service/ids.h"
#include "service/result.h"
#include "service/store/history_store.h"

namespace kelvo::service::history {

inline constexpr const char* kVideoDownload = "VIDEO_DOWNLOAD";
inline constexpr int kStatusRunning = 1;  // a merge of one of its qualities is queued or running
inline constexpr int kStatusDone = 2;
inline constexpr int kStatusFailed = 3;
inline constexpr int kMaxPageSize = 100;

struct PageRequest {
  std::string status;       // "" for any
  std::string serviceCode;  // "" for any
  std::string pageNo;       // from 1
  std::string pageSize;
};

class History {
 public:
  // `recordsPerCustomer`: past it, each new record removes the customer's
  // oldest finished ones (0: no cap).
  History(store::HistoryStore& store, Clock clock, std::int64_t recordsPerCustomer = 0)
      : store_(store), clock_(std::move(clock)), recordsPerCustomer_(recordsPerCustomer) {}

  // Keeps the outcome of a parse of `url` under the page's job id. A refused
  // parse is kept as a failed job with the reason as its result.
  void recordParse(CustomerId customer, const std::string& jobId, const std::string& url, const Envelope& outcome);
  // The page's own parse, sent afterwards as JSON text.
  Result<void> syncParse(CustomerId customer, const std::string& jobId, const std::string& url, const std::string& data);

  // A merge of one of the record's qualities is queued or running
  // (`underWay`), or has ended either way; answers how many records moved.
  int mergeMoved(CustomerId customer, const std::string& jobId, bool underWay);

  // A page of records and their total, and one record with its result, as
  // the JSON text of the answer's `message`.
  Result<std::string> page(CustomerId customer, const PageRequest& request);
  Result<std::string> get(CustomerId customer, const std::string& id);
  Result<void> remove(CustomerId customer, const std::string& id);

 private:
  store::HistoryStore& store_;
  Clock clock_;
  std::int64_t recordsPerCustomer_;
};

// The page's job id when it sent a well-formed one, else a new one.
std::string jobIdOrNew(const std::string& asked);

// A job as the history list shows it (no result), as JSON text appended to
// `out` without its closing brace, so one record can take more members.
void appendJobRecord(std::string& out, const store::Job& job);
// "2026-12-16T15:41:02Z".
std::string isoTime(std::int64_t seconds);

}  // namespace kelvo::service::history
