#pragma once
// The ids the service's rooms pass between them.
#include <cstdint>

namespace kelvo::service {

// A customer's row id in the store.
using CustomerId = std::int64_t;

}  // namespace kelvo::service
