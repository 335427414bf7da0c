#pragma once
// Failed tries and sends per address, name or client, counted in buckets of time.
#include <cstdint>
#include <string>

namespace kelvo::service::store {

class AttemptCounts {
 public:
  virtual ~AttemptCounts() = default;

  // Attempts of one `kind` ("code-failure", "sign-in-failure", ...) by one
  // `key` (an address, a name; kept as the caller gives it). Counts one in
  // the bucket that starts at `bucket` and answers the count of the buckets
  // from `since` on, this one included.
  virtual std::int64_t countAttempt(const std::string& kind, const std::string& key, std::int64_t bucket,
                                    std::int64_t since) = 0;
  // The same count without adding to it.
  virtual std::int64_t attempts(const std::string& kind, const std::string& key, std::int64_t since) = 0;
  // Removes the buckets that started before `bucket`, of every kind.
  virtual void forgetAttemptsBefore(std::int64_t bucket) = 0;
};

}  // namespace kelvo::service::store
