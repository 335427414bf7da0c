/*
 * Turns a Range header and a file size into a status, an offset and a length. The header is taken
 * apart step by step, and a form it does not handle falls back to the whole file with 200. What
 * remains is either a suffix or a range with a start; both are cut to the file's size and end in
 * the same 206 answer.
 */
#include "service/merge/byte_range.h"

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace kelvo::service::merge {
namespace {

// Accepts digits only, with blanks around them: a sign, trailing text or a value beyond 64 bits
// gives nothing, which callers treat as a malformed header.
std::optional<std::uint64_t> number(std::string_view text) {
  text = util::trimmed(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RangeAnswer whole(std::uint64_t size) { return RangeAnswer{200, 0, size, ""}; }

std::string contentRange(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

RangeAnswer answerRange(std::optional<std::string_view> rangeHeader, std::uint64_t size) {
  if (!rangeHeader) return whole(size);
  std::string_view asked = util::trimmed(*rangeHeader);
  constexpr std::string_view kUnit = "bytes=";
  if (!asked.starts_with(kUnit)) return whole(size);
  asked.remove_prefix(kUnit.size());
  if (asked.find(',') != std::string_view::npos) return whole(size);
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos) return whole(size);
  const std::string_view firstText = util::trimmed(asked.substr(0, dash));
  const std::string_view lastText = util::trimmed(asked.substr(dash + 1));

  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (firstText.empty()) {  // the last n bytes
    const auto suffix = number(lastText);
    if (!suffix) return whole(size);
    // Leaving here for an empty file also keeps size - 1 below from wrapping around.
    if (*suffix == 0 || size == 0) return RangeAnswer{416, 0, 0, "bytes */" + std::to_string(size)};
    // For 1000 bytes, "-300" gives 700 to 999, and "-5000" gives the file from 0.
    first = *suffix >= size ? 0 : size - *suffix;
    last = size - 1;
  } else {
    const auto from = number(firstText);
    if (!from) return whole(size);
    // Past this check the file has at least one byte, so size - 1 is a valid last position.
    if (*from >= size) return RangeAnswer{416, 0, 0, "bytes */" + std::to_string(size)};
    const auto to = lastText.empty() ? std::optional<std::uint64_t>(std::max<std::uint64_t>(size, 1) - 1)
                                     : number(lastText);
    // An end before the start counts as malformed and not as out of range, so it gives 200 and not
    // 416.
    if (!to || *to < *from) return whole(size);
    first = *from;
    last = *to >= size ? size - 1 : *to;
  }
  // Both ends are inclusive: "bytes=0-0" sends one byte.
  return RangeAnswer{206, first, last - first + 1, contentRange(first, last, size)};
}

}  // namespace kelvo::service::merge
