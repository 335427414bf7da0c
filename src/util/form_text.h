#pragma once
// Query and form values as browsers write them: "+" for a space, "%XX" for a byte.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::util {

// The decoded text; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> formUnescape(std::string_view text);

}  // namespace kelvo::util
