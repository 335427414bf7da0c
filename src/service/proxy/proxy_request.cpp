#include "service/proxy/proxy_request.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kelvo::service::proxy {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Five digits are enough for 65535; the form is tested, not the numeric range.
bool allDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host:port", "[v6]:port", or without the port when `defaultPort` is given.
bool splitAuthority(std::string_view authority, std::string_view defaultPort, std::string& host, std::string& port) {
  if (authority.find('@') != std::string_view::npos) return false;  // credentials have no place here
  std::string_view hostPart = authority;
  std::string_view portPart;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // "[::1]:443" has its bracket at 4, so the host is "::1" and the rest ":443".
    hostPart = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return false;
      portPart = rest.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostPart = authority.substr(0, colon);
      portPart = authority.substr(colon + 1);
    }
  }
  // "host:" counts as having no port. With an empty default, the digit test below then refuses it.
  if (portPart.empty()) portPart = defaultPort;
  if (hostPart.empty() || !allDigits(portPart)) return false;
  for (const char c : hostPart) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\' || c == '%' || c == '[' || c == ']') return false;
  }
  // Written only once every check has passed, so a refusal leaves both outputs untouched.
  host = hostPart;
  port = portPart;
  return true;
}

// "A\r\n\r\n" gives "A" and an empty entry for the blank line. The views are valid only while the
// head's buffer lives.
std::vector<std::string_view> lines(std::string_view head) {
  std::vector<std::string_view> out;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    if (end == std::string_view::npos) {
      out.push_back(head);
      break;
    }
    out.push_back(head.substr(0, end));
    head.remove_prefix(end + 2);
  }
  return out;
}

// Headers that belong to the hop to the proxy, not to the request.
bool hopByHop(std::string_view name) {
  for (const std::string_view hop : {"connection", "proxy-connection", "keep-alive", "proxy-authorization"}) {
    if (equalNoCase(name, hop)) return true;
  }
  return false;
}

}  // namespace

std::optional<ProxyRequest> readProxyRequest(std::string_view head) {
  const std::vector<std::string_view> all = lines(head);
  if (all.empty()) return std::nullopt;
  const std::string_view requestLine = all.front();
  const auto firstSpace = requestLine.find(' ');
  const auto lastSpace = requestLine.rfind(' ');
  // No space at all, or a single one, leaves no room for three parts.
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(lastSpace + 1);
  if (!version.starts_with("HTTP/1.")) return std::nullopt;

  ProxyRequest request;
  if (method == "CONNECT") {
    request.tunnel = true;
    // The empty default makes the port mandatory for a tunnel.
    if (!splitAuthority(target, "", request.host, request.port)) return std::nullopt;
    return request;
  }
  constexpr std::string_view scheme = "http://";
  if (target.size() <= scheme.size() || !equalNoCase(target.substr(0, scheme.size()), scheme)) return std::nullopt;
  const std::string_view rest = target.substr(scheme.size());
  const auto pathStart = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, pathStart);
  std::string path = pathStart == std::string_view::npos ? "/" : std::string(rest.substr(pathStart));
  if (path.starts_with('?')) path.insert(0, "/");
  if (!splitAuthority(authority, "80", request.host, request.port)) return std::nullopt;

  request.head = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::string_view line = all[i];
    // The blank line is held back because a Connection header must still go before it.
    if (line.empty()) continue;
    const auto colon = line.find(':');
    // One line without a name and colon refuses the whole request.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (hopByHop(line.substr(0, colon))) continue;
    request.head.append(line).append("\r\n");
  }
  // One request per connection: the next one comes through the proxy again
  // and is judged again, whatever host it names.
  request.head += "Connection: close\r\n\r\n";
  return request;
}

}  // namespace kelvo::service::proxy
