#pragma once
// The service's idea of now, in seconds since 1970-01-01 UTC; tests hand in
// their own to move time without waiting.
#include <chrono>
#include <cstdint>
#include <functional>

namespace kelvo::service {

using Clock = std::function<std::int64_t()>;

inline std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kelvo::service
