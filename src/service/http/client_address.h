#pragma once
// Which client a request comes from, for every per-address limit. Behind a
// reverse proxy every connection comes from the proxy, which names the client
// in X-Forwarded-For; that header is read only from proxies the operator
// trusts, as anyone else could write any address into it.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kelvo::service::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Addresses ("192.0.2.7", "::1") or networks ("10.0.0.0/8", "fd00::/8");
  // throws std::invalid_argument naming the first entry that is neither.
  explicit TrustedProxies(const std::vector<std::string>& entries);

  bool contains(const boost::asio::ip::address& address) const;
  bool empty() const { return networks_.empty(); }

  // The peer itself, unless it is a trusted proxy: then the nearest address
  // of X-Forwarded-For, read from its end, that is not one. An entry that is
  // not an address ends the walk there (at the peer, or the last good entry).
  std::string clientAddress(std::string_view peer, std::string_view forwardedFor) const;

 private:
  struct Range {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;
  };
  std::vector<Range> networks_;
};

// The address in its usual spelling; an IPv4 address mapped into IPv6
// ("::ffff:192.0.2.7", what a socket listening on "::" reports) as plain IPv4.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

}  // namespace kelvo::service::http
