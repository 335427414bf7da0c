#pragma once
// Attempts per key (an address, an account name, a client's network address)
// over a sliding window of hours or a day: wrong codes, codes sent, failed
// sign-ins, sign-in starts. Counted in the store in buckets of a 24th of the
// window, so instances sharing a database share the counts, and a key
// locked out is free again as its old buckets age past the window.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/clock.h"
#include "service/store/attempt_counts.h"

namespace kelvo::service::limits {

struct AttemptRule {
  const char* kind;             // the store's name of the count
  int limit = 0;                // attempts allowed in the window; 0: no limit
  std::int64_t windowSeconds = 3600;
};

// The settings: how many of each a key may make. 0 turns one off.
struct AttemptLimits {
  int codeFailuresPerAddress = 10;   // wrong codes for one mobile or mailbox a day, across resends
  int codesPerAddress = 10;          // codes sent to one mobile or mailbox a day
  int codesPerClient = 20;           // codes asked for by one client address an hour
  int signInFailuresPerName = 10;    // wrong passwords for one account name in 15 minutes
  int signInFailuresPerClient = 50;  // wrong passwords from one client address an hour
  int signInStartsPerClient = 30;    // provider sign-ins started by one client address an hour
};

// The rules those settings make, with their windows.
AttemptRule codeFailuresRule(const AttemptLimits& limits);
AttemptRule codesPerAddressRule(const AttemptLimits& limits);
AttemptRule codesPerClientRule(const AttemptLimits& limits);
AttemptRule signInFailuresByNameRule(const AttemptLimits& limits);
AttemptRule signInFailuresByClientRule(const AttemptLimits& limits);
AttemptRule signInStartsRule(const AttemptLimits& limits);

class AttemptCounter {
 public:
  // `store` must outlive the counter.
  AttemptCounter(store::AttemptCounts& store, Clock clock);

  // True while the key has made fewer attempts than the rule allows in its window.
  bool allowed(const AttemptRule& rule, std::string_view key);
  // Counts one attempt; true when it was within the limit.
  bool count(const AttemptRule& rule, std::string_view key);

 private:
  std::int64_t bucketOf(const AttemptRule& rule, std::int64_t now) const;
  std::int64_t windowStart(const AttemptRule& rule, std::int64_t now) const;
  void forgetOld(std::int64_t now);

  store::AttemptCounts& store_;
  const Clock clock_;
  std::atomic<std::int64_t> swept_{-1};  // the hour whose older buckets were last removed
};

}  // namespace kelvo::service::limits
