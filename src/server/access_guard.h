#pragma once
// Who may use the loopback server. The port is reachable by every local process
// and, through the user's browser, by any web site, so the bridge, the event
// stream and local media need the session cookie, and every request must name
// our own host (DNS rebinding) and, when it carries an Origin, our own origin.
// A cookie is not bound to a port: a browser sends ours to every server on
// 127.0.0.1. The bridge and the event stream therefore also need the secret in
// a request header, which only our page can know: it reads it from the page
// settings script, handed out with the cookie and to our own origin only.
#include <string>

#include <httplib.h>

namespace kelvo::server {

inline constexpr const char* kBridgeKeyHeader = "X-Kelvo-Bridge-Key";

class AccessGuard {
 public:
  AccessGuard(int port, std::string secret);

  // A fresh secret of 256 random bits, as hex.
  static std::string makeSecret();

  int port() const { return port_; }
  std::string origin() const;       // "http://127.0.0.1:PORT"
  std::string sessionPath() const;  // "/session/SECRET": sets the cookie
  std::string cookieName() const;
  std::string setCookieHeader() const;

  bool hostAllowed(const httplib::Request& req) const;
  bool originAllowed(const httplib::Request& req) const;  // absent Origin passes
  bool hasSession(const httplib::Request& req) const;
  bool hasSession(const httplib::Headers& headers) const;
  // The secret in the bridge key header.
  bool hasBridgeKey(const httplib::Request& req) const;
  // A request for the page settings script that may be handed the bridge key:
  // it has the session and the browser says it comes from our own page (a
  // <script> on another server of 127.0.0.1 also sends our cookie).
  bool mayHaveBridgeKey(const httplib::Request& req) const;
  // The script line that hands the page the bridge key.
  std::string bridgeKeyScript() const;
  bool isSessionPath(const std::string& path) const;

 private:
  int port_;
  std::string secret_;
};

}  // namespace kelvo::server
