/*
 * Converts numbers with std::to_chars and std::from_chars, which ignore the locale, and has both
 * readers refuse text that is not used up to its last character.
 */
#include "util/number_text.h"

#include <charconv>

namespace kelvo::util {

std::string fixedDecimals(double value, int decimals) {
  char buffer[512];  // room for the largest double in fixed notation
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // Reached when the digits do not fit the buffer, which takes a very large `decimals`.
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

std::optional<double> parseDecimal(std::string_view text) {
  // A leading "+" is accepted as the C library's readers accept it.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  const char* const first = text.data();
  const char* const last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
  // The end test refuses trailing text such as "12px", where from_chars alone would stop after 12
  // and succeed.
  if (text.empty() || error != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseCount(std::string_view text) {
  // from_chars would take "-5" for a signed type, so the first character must be a digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const char* const last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace kelvo::util
