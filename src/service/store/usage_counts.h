#pragma once
// Uses per customer and window, for the per-minute limits.
#include <cstdint>
#include <string>

#include "service/ids.h"

namespace kelvo::service::store {

class UsageCounts {
 public:
  virtual ~UsageCounts() = default;

  // Counts one use of `kind` ("parse", "merge") by the customer in the window
  // that starts at `windowStart`, and answers the count including this one.
  // One statement, so instances sharing the store count together.
  virtual std::int64_t countUse(CustomerId customer, const std::string& kind, std::int64_t windowStart) = 0;
  // Removes the counts of windows that started before `windowStart`.
  virtual void forgetUsesBefore(std::int64_t windowStart) = 0;
};

}  // namespace kelvo::service::store
