/*
 * Sorts a socket address into a class by its leading bits, then turns that class into permission
 * or a reason for refusal. classifyAddress copies out the IPv4 or IPv6 address and runs prefix
 * tests on it, and the refusalFor overloads build on its answer. An empty text means permission
 * throughout, which is what destinationAllowed tests. The operator's list is looked at after the
 * class rules, so it can narrow what they admit but never widen it.
 */
#include "service/fetch/destination_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace kelvo::service::fetch {
namespace {

struct Ipv4Range {
  std::uint32_t base;
  int prefix;
  AddressClass kind;
};

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The ranges do not overlap, so their order does not matter. Each base must have zeros below its
// prefix, or the masked comparison in classifyIpv4 could never match it.
constexpr std::array kIpv4Ranges = {
    Ipv4Range{ipv4(0, 0, 0, 0), 8, AddressClass::reserved},  // "this network": 0.0.0.0 reaches the local host
    Ipv4Range{ipv4(10, 0, 0, 0), 8, AddressClass::privateNetwork},
    Ipv4Range{ipv4(100, 64, 0, 0), 10, AddressClass::privateNetwork},  // carrier-grade NAT
    Ipv4Range{ipv4(127, 0, 0, 0), 8, AddressClass::loopback},
    Ipv4Range{ipv4(169, 254, 0, 0), 16, AddressClass::linkLocal},
    Ipv4Range{ipv4(172, 16, 0, 0), 12, AddressClass::privateNetwork},
    Ipv4Range{ipv4(192, 0, 0, 0), 24, AddressClass::reserved},
    Ipv4Range{ipv4(192, 0, 2, 0), 24, AddressClass::reserved},
    Ipv4Range{ipv4(192, 88, 99, 0), 24, AddressClass::reserved},
    Ipv4Range{ipv4(192, 168, 0, 0), 16, AddressClass::privateNetwork},
    Ipv4Range{ipv4(198, 18, 0, 0), 15, AddressClass::reserved},
    Ipv4Range{ipv4(198, 51, 100, 0), 24, AddressClass::reserved},
    Ipv4Range{ipv4(203, 0, 113, 0), 24, AddressClass::reserved},
    Ipv4Range{ipv4(224, 0, 0, 0), 4, AddressClass::multicast},
    Ipv4Range{ipv4(240, 0, 0, 0), 4, AddressClass::reserved},  // future use and broadcast
};

AddressClass classifyIpv4(std::uint32_t address) {
  for (const auto& range : kIpv4Ranges) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.base) return range.kind;
  }
  return AddressClass::publicUnicast;
}

std::uint32_t ipv4At(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

bool allZero(const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

AddressClass classifyIpv6(const unsigned char* b) {
  if (allZero(b, 15)) return b[15] == 1 ? AddressClass::loopback : AddressClass::reserved;  // ::1, :: and ::n
  if (allZero(b, 10) && b[10] == 0xff && b[11] == 0xff) return classifyIpv4(ipv4At(b + 12));  // ::ffff:a.b.c.d
  if (allZero(b, 12)) return classifyIpv4(ipv4At(b + 12));                                   // ::a.b.c.d
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    // NAT64: the well-known prefix carries a public IPv4 address; the local-use one is private.
    if (allZero(b + 4, 8)) return classifyIpv4(ipv4At(b + 12));
    if (b[4] == 0x00 && b[5] == 0x01) return AddressClass::privateNetwork;
  }
  if (b[0] == 0x20 && b[1] == 0x02) return classifyIpv4(ipv4At(b + 2));  // 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return AddressClass::reserved;  // Teredo
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return AddressClass::reserved;  // documentation
  if (b[0] == 0x01 && b[1] == 0x00 && allZero(b + 2, 6)) return AddressClass::reserved;             // discard
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::privateNetwork;                                   // unique local
  // Only the top two bits of the second byte count, so this covers fe80 to febf and the next test
  // takes fec0 to feff.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::linkLocal;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressClass::privateNetwork;  // site-local
  if (b[0] == 0xff) return AddressClass::multicast;
  return AddressClass::publicUnicast;
}

const char* describe(AddressClass kind) {
  switch (kind) {
    case AddressClass::publicUnicast: return "public";
    case AddressClass::loopback: return "a loopback address";
    case AddressClass::privateNetwork: return "in a private network";
    case AddressClass::linkLocal: return "a link-local address";
    case AddressClass::multicast: return "a multicast address";
    case AddressClass::reserved: return "a reserved address";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new class lacks its text.
  return "not allowed";
}

}  // namespace

AddressClass classifyAddress(const sockaddr& address, socklen_t length) {
  // The length is tested before the copy, so memcpy never reads past what the caller says it
  // holds. Copying into a local also avoids reading the address through a pointer of another type.
  if (address.sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    // The socket structure holds the address in network byte order; the range table is in host
    // order.
    return classifyIpv4(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    return classifyIpv6(v6.sin6_addr.s6_addr);
  }
  // An unknown family or a length too short for its family lands in a class that refusalFor turns
  // down, so what cannot be read is not connected to.
  return AddressClass::reserved;
}

std::string addressText(const sockaddr& address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return text;
  }
  if (address.sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return text;
  }
  return "an address of an unknown kind";
}

std::string refusalFor(const sockaddr& address, socklen_t length, bool allowLoopback) {
  const AddressClass kind = classifyAddress(address, length);
  if (kind == AddressClass::publicUnicast) return {};
  if (kind == AddressClass::loopback && allowLoopback) return {};
  return "refused to connect to " + addressText(address, length) + ": " + describe(kind);
}

std::string refusalFor(const sockaddr& address, socklen_t length, const DestinationRules& rules) {
  // The class check runs first, and its reason is the one returned even for an address that is
  // also on the operator's list.
  std::string why = refusalFor(address, length, rules.allowLoopback);
  if (!why.empty() || rules.refusedAddresses.empty()) return why;
  // An IPv4 address carried in IPv6 is the same destination.
  std::string text = addressText(address, length);
  if (text.starts_with("::ffff:")) text.erase(0, 7);
  // The comparison is by text, so an entry has to be spelled as addressText prints it, for IPv6 in
  // the short form of inet_ntop.
  for (const std::string& refused : rules.refusedAddresses) {
    if (refused == text) return "refused to connect to " + text + ": the operator refuses it";
  }
  return {};
}

bool destinationAllowed(const sockaddr& address, socklen_t length, const DestinationRules& rules) {
  return refusalFor(address, length, rules).empty();
}

}  // namespace kelvo::service::fetch
