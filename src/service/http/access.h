#pragma once
// Who may talk to the service: the Host check (embedded mode: only the loopback
// names of our own port) and the origins whose pages may call it (CORS).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/client_address.h"

namespace kelvo::service::http {

class AccessRules {
 public:
  // Origins such as "http://127.0.0.1:47831"; compared exactly, without a trailing "/".
  void allowOrigins(std::vector<std::string> origins);
  std::vector<std::string> origins() const;
  bool originAllowed(std::string_view origin) const;

  // After this, only "127.0.0.1:PORT" and "localhost:PORT" are accepted as Host.
  void requireLoopbackHost(int port);
  bool hostAllowed(std::string_view host) const;

  // Set before serving: the proxies whose X-Forwarded-For names the client.
  void trustProxies(TrustedProxies proxies);
  // The client of a request from `peer` carrying this X-Forwarded-For ("" for none).
  std::string clientAddress(std::string_view peer, std::string_view forwardedFor) const;
  // True for a connection from one of those proxies (many clients behind one address).
  bool fromTrustedProxy(std::string_view peer) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> origins_;
  int loopbackPort_ = -1;  // -1: any Host
  TrustedProxies proxies_;
};

}  // namespace kelvo::service::http
