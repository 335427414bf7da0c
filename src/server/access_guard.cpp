/*
 * Checks requests against one secret and one port. The secret reaches the browser as a cookie
 * through the session path and reaches the page as a script variable, and it is compared again
 * when it returns in a cookie or in the bridge key header. Host and Origin are matched as whole
 * strings against the two loopback names with the port. The checks are independent of each other,
 * except that handing out the bridge key also requires the session.
 */
#include "server/access_guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace kelvo::server {
namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. It reads the same count from both, so the sizes must be equal first.
bool equalsConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name` in a Cookie header, or "" when absent.
std::string cookieValue(const std::string& header, const std::string& name) {
  // Walks the pairs between semicolons, drops leading spaces and splits at the first "=": in "a=1;
  // b=x=y" the name b gives "x=y". The whole name must match, and the first match wins.
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(pos, end - pos);
    const std::size_t first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? "" : pair.substr(first);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0) return pair.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

}  // namespace

// The secret must not be empty, since an absent cookie or header reads as "" and would then match.
// It goes unescaped into a path, a cookie and a script, which the hex digits of `makeSecret`
// allow.
AccessGuard::AccessGuard(int port, std::string secret) : port_(port), secret_(std::move(secret)) {}

std::string AccessGuard::makeSecret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random source for the session secret");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    // High half first: 0xaf becomes "af", and 32 bytes give 64 digits.
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  return hex;
}

std::string AccessGuard::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AccessGuard::sessionPath() const { return "/session/" + secret_; }

// Browsers do not keep cookies apart by port, so the port in the name stops two instances from
// overwriting each other's session.
std::string AccessGuard::cookieName() const { return "kelvo_session_" + std::to_string(port_); }

// HttpOnly hides the cookie from scripts, so the page has to get the secret through
// `bridgeKeyScript`.
std::string AccessGuard::setCookieHeader() const {
  return cookieName() + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool AccessGuard::hostAllowed(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

bool AccessGuard::originAllowed(const httplib::Request& req) const {
  if (!req.has_header("Origin")) return true;
  const std::string origin = req.get_header_value("Origin");
  return origin == this->origin() || origin == "http://localhost:" + std::to_string(port_);
}

bool AccessGuard::hasSession(const httplib::Request& req) const { return hasSession(req.headers); }

bool AccessGuard::hasSession(const httplib::Headers& headers) const {
  // Browsers send one Cookie header; every one is looked at all the same.
  const auto [first, last] = headers.equal_range("Cookie");
  for (auto it = first; it != last; ++it) {
    if (equalsConstantTime(cookieValue(it->second, cookieName()), secret_)) return true;
  }
  return false;
}

bool AccessGuard::hasBridgeKey(const httplib::Request& req) const {
  return equalsConstantTime(req.get_header_value(kBridgeKeyHeader), secret_);
}

bool AccessGuard::mayHaveBridgeKey(const httplib::Request& req) const {
  if (!hasSession(req)) return false;
  // Fetch metadata names where the request comes from; a browser that sends
  // none still sends the page's address as the referrer of a script it loads.
  if (req.has_header("Sec-Fetch-Site")) return req.get_header_value("Sec-Fetch-Site") == "same-origin";
  // Reached only without fetch metadata; when that header is present, its answer is final.
  const std::string referrer = req.get_header_value("Referer");
  const std::string local = "http://localhost:" + std::to_string(port_);
  // The slash ends the port, so with port 80 an address on port 8080 does not match.
  return referrer.starts_with(origin() + "/") || referrer.starts_with(local + "/");
}

std::string AccessGuard::bridgeKeyScript() const { return "window.KELVO_BRIDGE_KEY = \"" + secret_ + "\";\n"; }

bool AccessGuard::isSessionPath(const std::string& path) const {
  return equalsConstantTime(path, sessionPath());
}

}  // namespace kelvo::server
