#pragma once
// Which addresses the service may connect to when it fetches an address that
// came from outside: public unicast only, so a subtitle or cover address
// cannot make the service reach into its own machine or network.
#include <sys/socket.h>

#include <string>
#include <vector>

namespace kelvo::service::fetch {

enum class AddressClass {
  publicUnicast,
  loopback,
  privateNetwork,  // RFC 1918, shared address space, unique local, site-local
  linkLocal,       // includes the cloud metadata address 169.254.169.254
  multicast,
  reserved,        // unspecified, documentation, benchmarking, future use, tunnels
};

// IPv6 addresses that carry an IPv4 address (mapped, compatible, NAT64, 6to4)
// are classed by the IPv4 address they carry. Anything not IPv4 or IPv6 is reserved.
AddressClass classifyAddress(const sockaddr& address, socklen_t length);

// The address as text ("10.0.0.1", "::1"), for messages.
std::string addressText(const sockaddr& address, socklen_t length);

// "" when a connection to `address` may be made; otherwise why not.
std::string refusalFor(const sockaddr& address, socklen_t length, bool allowLoopback);

// Where connections that came from outside may go: public addresses always,
// loopback ones when allowed, never private, link-local or reserved ones, nor
// the addresses the operator lists on top ("127.0.0.2", "203.0.113.9").
struct DestinationRules {
  bool allowLoopback = false;
  std::vector<std::string> refusedAddresses;
};
// "" when a connection to `address` may be made under `rules`; otherwise why not.
std::string refusalFor(const sockaddr& address, socklen_t length, const DestinationRules& rules);
bool destinationAllowed(const sockaddr& address, socklen_t length, const DestinationRules& rules);

}  // namespace kelvo::service::fetch
