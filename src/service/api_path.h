#pragma once
// Where the page's API lives on the service's origin.
#include <string>
#include <string_view>

namespace kelvo::service {

inline constexpr const char* kApiPath = "/api/v1";

// `path` under the API path.
inline std::string api(std::string_view path) { return std::string(kApiPath) + std::string(path); }

}  // namespace kelvo::service
