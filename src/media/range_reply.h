#pragma once
// Reading the parts of a reply that a ranged fetch relies on.
#include <cstdint>
#include <optional>
#include <string>

#include "net/http_client.h"

namespace kelvo::media {

// "bytes FIRST-LAST/TOTAL"; total is -1 for "*".
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
};
std::optional<ContentRange> parseContentRange(const std::string& value);

// What an If-Range may carry: a strong ETag, else Last-Modified, else "".
// A weak ETag never matches in If-Range, so it is no use for resuming.
std::string validatorOf(const net::ResponseHead& head);

}  // namespace kelvo::media
