#include "service/notify/upgrade_query.h"

namespace kelvo::service::notify {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%xx" becomes its byte and "+" a blank, as a query written by a browser
// means them; a "%" not followed by two hex digits stays as it is.
std::string decodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

UpgradeQuery parseUpgradeQuery(std::string_view target) {
  UpgradeQuery query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string name = decodeComponent(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
    // The first occurrence wins, so a second "token=" appended later cannot replace it.
    if (name == "token" && query.token.empty()) query.token = value;
    if (name == "EIO" && query.protocol.empty()) query.protocol = value;
    if (name == "transport" && query.transport.empty()) query.transport = value;
  }
  return query;
}

std::optional<std::string> unsupportedReason(const UpgradeQuery& query) {
  if (query.protocol != "3") return "Unsupported protocol version";
  if (query.transport != "websocket") return "Transport unknown";
  return std::nullopt;
}

}  // namespace kelvo::service::notify
