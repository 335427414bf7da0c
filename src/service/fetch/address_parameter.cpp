/*
 * Undoes percent escapes and blanks in one pass over the raw query value, then base64-decodes the
 * result.
 */
#include "service/fetch/address_parameter.h"

#include "util/base64.h"

namespace kelvo::service::fetch {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decodeAddressParameter(std::string_view rawValue) {
  std::string text;
  text.reserve(rawValue.size());
  for (std::size_t i = 0; i < rawValue.size(); ++i) {
    const char c = rawValue[i];
    // A "%" without two hex digits after it is kept as it stands; "%2B" gives 2 * 16 + 11 = 43,
    // which is "+".
    if (c == '%' && i + 2 < rawValue.size() && hexValue(rawValue[i + 1]) >= 0 && hexValue(rawValue[i + 2]) >= 0) {
      text += static_cast<char>(hexValue(rawValue[i + 1]) * 16 + hexValue(rawValue[i + 2]));
      i += 2;
    } else {
      text += c == ' ' ? '+' : c;
    }
  }
  auto address = util::base64Decode(text);
  if (!address || address->empty()) return std::nullopt;
  return address;
}

}  // namespace kelvo::service::fetch
