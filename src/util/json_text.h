#pragma once
// JSON text helpers shared by every payload the backend writes.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::util {

// JSON string content (without the surrounding quotes) for a payload written
// from a fixed format; invalid UTF-8 is replaced rather than thrown on.
std::string jsonEscape(std::string_view text);

// Dumps `value` with <, > and & written as \u003c, \u003e and \u0026.
std::string htmlSafeJson(const nlohmann::json& value);

}  // namespace kelvo::util
