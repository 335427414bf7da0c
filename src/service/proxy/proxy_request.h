#pragma once
// Reads the head of a request made to the forward proxy: where it wants to go
// and, for plain http, the head to send on in origin form, one request per
// connection so that every request is judged on its own.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::service::proxy {

struct ProxyRequest {
  bool tunnel = false;  // CONNECT: bytes pass through unread after the head
  std::string host;     // a name or an address, without brackets
  std::string port;     // digits
  std::string head;     // http only: the head to send to the destination
};

// `head` ends with the blank line. Nothing when the head is not one the proxy
// serves (an origin-form target, another scheme, a malformed line).
std::optional<ProxyRequest> readProxyRequest(std::string_view head);

}  // namespace kelvo::service::proxy
