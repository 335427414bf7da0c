#pragma once
// How many parses and merges one customer may ask for per minute. The counts
// live in the store, so instances sharing a database share the limits; the
// minute is the service's clock's, whole minutes since 1970.
#include <atomic>
#include <cstdint>

#include "service/clock.h"
#include "service/ids.h"
#include "service/store/usage_counts.h"

namespace kelvo::service::limits {

enum class Kind { parse, merge };

struct PerMinute {
  int parses = 0;  // 0: no limit
  int merges = 0;
};

class RateLimiter {
 public:
  // `store` must outlive the limiter.
  RateLimiter(store::UsageCounts& store, PerMinute limits, Clock clock);

  // True when the customer may do one more `kind` this minute, and counts it;
  // a refused attempt counts too. Always true for a kind without a limit.
  bool admit(CustomerId customer, Kind kind);

 private:
  store::UsageCounts& store_;
  const PerMinute limits_;
  const Clock clock_;
  // The window whose older counts were last removed; each instance removes
  // them once a window, whichever request comes first.
  std::atomic<std::int64_t> swept_{-1};
};

}  // namespace kelvo::service::limits
