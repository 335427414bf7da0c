#pragma once
// Who may use the loopback server. The port is reachable by every local process
// and, through the user's browser, by any web site, so the bridge, the event
// stream and local media need the session cookie, and every request must name
// our own host (DNS rebinding) and, when it carries an Origin, our own origin.
#include <string>

#include <httplib.h>

namespace kelvo::server {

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
  bool isSessionPath(const std::string& path) const;

 private:
  int port_;
  std::string secret_;
};

}  // namespace kelvo::server
