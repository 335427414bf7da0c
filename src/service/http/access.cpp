/*
 * Keeps the rules on origins, Host names and proxies, and answers questions about them. One mutex
 * guards all three, so a setter may run while other threads ask. Each setter replaces the earlier
 * value instead of adding to it.
 */
#include "service/http/access.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace kelvo::service::http {

void AccessRules::allowOrigins(std::vector<std::string> origins) {
  // originAllowed compares whole strings and browsers send Origin without a trailing slash, so an
  // entry left with one would not match.
  for (auto& origin : origins) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
  }
  const std::lock_guard lock(mutex_);
  origins_ = std::move(origins);
}

std::vector<std::string> AccessRules::origins() const {
  const std::lock_guard lock(mutex_);
  // A copy, because a reference would be read after the lock is gone.
  return origins_;
}

bool AccessRules::originAllowed(std::string_view origin) const {
  const std::lock_guard lock(mutex_);
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

void AccessRules::requireLoopbackHost(int port) {
  const std::lock_guard lock(mutex_);
  loopbackPort_ = port;
}

bool AccessRules::hostAllowed(std::string_view host) const {
  const std::lock_guard lock(mutex_);
  if (loopbackPort_ < 0) return true;
  const std::string port = ":" + std::to_string(loopbackPort_);
  // The port is required: a bare "localhost" is refused.
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

void AccessRules::trustProxies(TrustedProxies proxies) {
  const std::lock_guard lock(mutex_);
  proxies_ = std::move(proxies);
}

std::string AccessRules::clientAddress(std::string_view peer, std::string_view forwardedFor) const {
  const std::lock_guard lock(mutex_);
  return proxies_.clientAddress(peer, forwardedFor);
}

bool AccessRules::fromTrustedProxy(std::string_view peer) const {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(peer, ec);
  const std::lock_guard lock(mutex_);
  // A peer that does not parse counts as untrusted.
  return !ec && proxies_.contains(address);
}

}  // namespace kelvo::service::http
