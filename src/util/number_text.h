#pragma once
// Numbers as text in the one form the page, FFmpeg and the logs use: a point
// before the decimals, whatever locale GTK or the user's environment set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::util {

// Fixed notation with exactly `decimals` digits after the point ("42.500000").
std::string fixedDecimals(double value, int decimals);

// The whole of `text` read as a decimal number ("12", "+1.50", "-3", "2e3");
// nothing when any part of it is no such number or it is out of range.
std::optional<double> parseDecimal(std::string_view text);

// The whole of `text` read as a count: decimal digits only, no sign; nothing
// for any other text or one past the range.
std::optional<std::int64_t> parseCount(std::string_view text);

}  // namespace kelvo::util
