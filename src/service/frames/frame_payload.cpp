/*
 * Writes and reads the text forms of a notification. The first ':' or '@' ends the customer number
 * and tells the forms apart; a frame always comes last, so marks inside it need no escaping.
 */
#include "service/frames/frame_payload.h"

#include <charconv>

namespace kelvo::service::frames {
namespace {

template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
  Number value{};
  const char* const end = text.data() + text.size();
  const auto [stopped, error] = std::from_chars(text.data(), end, value);
  // Parsing must stop exactly at the end, so "12x" is refused, as are empty text and numbers too
  // large for the type.
  if (text.empty() || error != std::errc() || stopped != end) return std::nullopt;
  return value;
}

}  // namespace

std::string carriedPayload(CustomerId customer, std::string_view frameJson) {
  std::string payload = std::to_string(customer);
  payload += ':';
  payload += frameJson;
  return payload;
}

std::string storedPayload(CustomerId customer, std::int64_t row) {
  return std::to_string(customer) + "@" + std::to_string(row);
}

std::string keptPayload(CustomerId customer, std::int64_t row, std::string_view frameJson) {
  std::string payload = storedPayload(customer, row);
  payload += ':';
  payload += frameJson;
  return payload;
}

std::optional<HeardFrame> readPayload(std::string_view payload) {
  const auto mark = payload.find_first_of(":@");
  if (mark == std::string_view::npos) return std::nullopt;
  const auto customer = wholeNumber<CustomerId>(payload.substr(0, mark));
  if (!customer) return std::nullopt;
  HeardFrame heard;
  heard.customer = *customer;
  if (payload[mark] == ':') {
    heard.frame = std::string(payload.substr(mark + 1));
    return heard;
  }
  std::string_view rest = payload.substr(mark + 1);
  // Only the first ':' splits: "7@42:{"a":1}" gives row 42 and frame {"a":1}, while "7@42" leaves
  // the frame unset and the reader has to fetch row 42.
  const auto frameMark = rest.find(':');
  if (frameMark != std::string_view::npos) {
    heard.frame = std::string(rest.substr(frameMark + 1));
    rest = rest.substr(0, frameMark);
  }
  const auto row = wholeNumber<std::int64_t>(rest);
  if (!row) return std::nullopt;
  heard.row = *row;
  return heard;
}

}  // namespace kelvo::service::frames
