#include "service/limits/rate_limiter.h"

namespace kelvo::service::limits {
namespace {

constexpr std::int64_t kWindowSeconds = 60;

const char* kindName(Kind kind) { return kind == Kind::parse ? "parse" : "merge"; }

// The start of the minute `now` falls in, also for times before 1970.
std::int64_t windowOf(std::int64_t now) {
  const std::int64_t start = now - now % kWindowSeconds;
  return now < 0 && now % kWindowSeconds != 0 ? start - kWindowSeconds : start;
}

}  // namespace

RateLimiter::RateLimiter(store::UsageCounts& store, PerMinute limits, Clock clock)
    : store_(store), limits_(limits), clock_(std::move(clock)) {}

bool RateLimiter::admit(CustomerId customer, Kind kind) {
  const int limit = kind == Kind::parse ? limits_.parses : limits_.merges;
  if (limit <= 0) return true;
  const std::int64_t window = windowOf(clock_());
  std::int64_t swept = swept_.load();
  // The minute before stays: another instance's clock may still be in it.
  if (swept != window && swept_.compare_exchange_strong(swept, window)) {
    store_.forgetUsesBefore(window - kWindowSeconds);
  }
  return store_.countUse(customer, kindName(kind), window) <= limit;
}

}  // namespace kelvo::service::limits
