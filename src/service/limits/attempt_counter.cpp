/*
 * Limits attempts by adding up time buckets held in the store. The current time is rounded down to
 * a bucket, and the store totals the attempts for a hashed key from the window's first bucket on.
 * allowed only reads that total, while count adds to it and judges the result, after clearing out
 * old buckets when a new hour has begun. A rule whose limit is zero or less passes without
 * touching the clock or the store.
 */
#include "service/limits/attempt_counter.h"

#include <openssl/evp.h>

#include <algorithm>

namespace kelvo::service::limits {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;
// The longest window of any rule: older buckets count for nothing.
constexpr std::int64_t kLongestWindow = kDay;

// Keys are kept hashed: the counts need no one's number, address or mailbox.
std::string keyHash(std::string_view kind, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // The line break keeps kind and key apart, so "a" with "bc" and "ab" with "c" hash differently.
  const std::string text = std::string(kind) + '\n' + std::string(key);
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  return hex;
}

// Division in C++ truncates toward zero, so a negative value needs one more step down: -10 with
// step 60 gives -60, not 0.
std::int64_t floorTo(std::int64_t value, std::int64_t step) {
  const std::int64_t start = value - value % step;
  return value < 0 && value % step != 0 ? start - step : start;
}

}  // namespace

AttemptRule codeFailuresRule(const AttemptLimits& l) { return {"code-failure", l.codeFailuresPerAddress, kDay}; }
AttemptRule codesPerAddressRule(const AttemptLimits& l) { return {"code-sent", l.codesPerAddress, kDay}; }
AttemptRule codesPerClientRule(const AttemptLimits& l) { return {"code-asked", l.codesPerClient, kHour}; }
AttemptRule signInFailuresByNameRule(const AttemptLimits& l) {
  return {"sign-in-failure", l.signInFailuresPerName, 15 * 60};
}
AttemptRule signInFailuresByClientRule(const AttemptLimits& l) {
  return {"sign-in-failure-client", l.signInFailuresPerClient, kHour};
}
AttemptRule signInStartsRule(const AttemptLimits& l) { return {"sign-in-start", l.signInStartsPerClient, kHour}; }

AttemptCounter::AttemptCounter(store::AttemptCounts& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

std::int64_t AttemptCounter::bucketOf(const AttemptRule& rule, std::int64_t now) const {
  return floorTo(now, std::max<std::int64_t>(rule.windowSeconds / 24, 1));
}

// The first bucket still inside the window that ends now.
std::int64_t AttemptCounter::windowStart(const AttemptRule& rule, std::int64_t now) const {
  // An hour has steps of 150 seconds: at 10000 the bucket is 9900 and the window starts at 6450,
  // which makes 24 buckets with the current one. For 900 seconds the step rounds down to 37. The
  // minimum of 1 prevents a division by zero for windows under 24 seconds.
  const std::int64_t step = std::max<std::int64_t>(rule.windowSeconds / 24, 1);
  return bucketOf(rule, now) - rule.windowSeconds + step;
}

// Compares with "less than" because the attempt being asked about is not in the total yet. Nothing
// is reserved, so parallel callers can all get true before one of them counts.
bool AttemptCounter::allowed(const AttemptRule& rule, std::string_view key) {
  if (rule.limit <= 0) return true;
  const std::int64_t now = clock_();
  return store_.attempts(rule.kind, keyHash(rule.kind, key), windowStart(rule, now)) < rule.limit;
}

// The new attempt is already in the total, hence "at most": with a limit of 10 the tenth passes
// and the eleventh does not. Attempts over the limit are counted too.
bool AttemptCounter::count(const AttemptRule& rule, std::string_view key) {
  if (rule.limit <= 0) return true;
  const std::int64_t now = clock_();
  forgetOld(now);
  return store_.countAttempt(rule.kind, keyHash(rule.kind, key), bucketOf(rule, now), windowStart(rule, now)) <=
         rule.limit;
}

void AttemptCounter::forgetOld(std::int64_t now) {
  const std::int64_t hour = floorTo(now, kHour);
  std::int64_t swept = swept_.load();
  // Once an hour per instance, whichever attempt comes first; an hour more is
  // kept for instances whose clocks run behind.
  if (swept != hour && swept_.compare_exchange_strong(swept, hour)) {
    store_.forgetAttemptsBefore(hour - kLongestWindow - kHour);
  }
}

}  // namespace kelvo::service::limits
