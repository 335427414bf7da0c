/*
 * Reads a Content-Range value with a position that moves through the text, where a departure from
 * the expected form gives nullopt instead of a half-filled range, and picks the validator for a
 * later ranged request.
 */
#include "media/range_reply.h"

#include <charconv>

namespace kelvo::media {
namespace {

// Reads a number of digits at `at`, moving past it.
std::optional<std::int64_t> number(const std::string& text, std::size_t& at) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  // from_chars accepts a minus sign, so "-5" is refused here; a number too large for 64 bits comes
  // back as an error.
  if (error != std::errc() || value < 0) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

}  // namespace

std::optional<ContentRange> parseContentRange(const std::string& value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  std::size_t at = kUnit.size();
  const auto first = number(value, at);
  if (!first || at >= value.size() || value[at++] != '-') return std::nullopt;
  const auto last = number(value, at);
  if (!last || *last < *first || at >= value.size() || value[at++] != '/') return std::nullopt;
  ContentRange range{*first, *last, -1};
  // `at` is at most the text's size here, so compare cannot throw.
  if (value.compare(at, std::string::npos, "*") == 0) return range;
  const auto total = number(value, at);
  // `last` is inclusive: "bytes 0-99/100" passes, "bytes 0-99/99" does not, nor does text after
  // the total.
  if (!total || at != value.size() || *total <= *last) return std::nullopt;
  range.total = *total;
  return range;
}

std::string validatorOf(const net::ResponseHead& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.lastModified;
}

}  // namespace kelvo::media
