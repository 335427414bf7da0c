/*
 * Splits dotted version texts into numbers and orders two such lists numerically, so 2024.12 ranks
 * above 2024.9, which comparing the texts would get backwards.
 */
#include "ytdlp_update/version_order.h"

#include <algorithm>
#include <charconv>

namespace kelvo::ytdlp_update {

std::optional<std::vector<unsigned long>> versionNumbers(std::string_view text) {
  std::vector<unsigned long> numbers;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned long value = 0;
    const auto [end, failure] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it can't use, so the end check refuses "12a".
    // "2024." fails too: its last dot leaves an empty part.
    if (part.empty() || failure != std::errc() || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(value);
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  const std::size_t parts = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < parts; ++i) {
    const unsigned long left = i < a.size() ? a[i] : 0;
    const unsigned long right = i < b.size() ? b[i] : 0;
    if (left != right) return left < right ? -1 : 1;
  }
  return 0;
}

}  // namespace kelvo::ytdlp_update
