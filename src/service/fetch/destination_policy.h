#pragma once
// Which addresses the service may connect to when it fetches an address that
// came from outside: public unicast only, so a subtitle or cover address
// cannot make the service reach into its own machine or network.
#include <sys/socket.h>

#include <string>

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

}  // namespace kelvo::service::fetch
