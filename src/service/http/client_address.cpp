/*
 * Decides which address a request counts under. The constructor turns each configured entry into a
 * Range of bytes and prefix length, and contains tests an address against those ranges.
 * clientAddress starts at the peer and lets a hop name the one before it only while contains
 * accepts that hop. Addresses pass through plainAddress before they are compared, so an IPv4
 * client matches IPv4 ranges even when it arrives mapped into IPv6.
 */
#include "service/http/client_address.h"

#include <charconv>
#include <optional>
#include <stdexcept>

namespace kelvo::service::http {
namespace {

namespace ip = boost::asio::ip;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Blanks around the text are dropped, since entries of X-Forwarded-For usually follow a comma and
// a space.
std::optional<ip::address> addressOf(std::string_view text) {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(trimmed(text)), ec);
  if (ec) return std::nullopt;
  return plainAddress(address);
}

}  // namespace

ip::address plainAddress(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    const size_t slash = entry.find('/');
    // Without a slash, find gives npos and substr takes the whole entry.
    const auto address = addressOf(std::string_view(entry).substr(0, slash));
    if (!address) throw std::invalid_argument("not an address or a network: " + entry);
    Range range;
    range.v6 = address->is_v6();
    if (range.v6) {
      const auto bytes = address->to_v6().to_bytes();
      std::copy(bytes.begin(), bytes.end(), range.bytes.begin());
    } else {
      const auto bytes = address->to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), range.bytes.begin());
    }
    // A mapped IPv4 entry is already plain here, so its prefix counts out of 32, and one written
    // with /104 is refused.
    const unsigned longest = range.v6 ? 128 : 32;
    range.prefix = longest;
    if (slash != std::string::npos) {
      const std::string_view digits = std::string_view(entry).substr(slash + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), range.prefix);
      // The number must fill the rest of the entry: "8x", "-1" and an empty prefix are refused. 0
      // is accepted and covers every address of its family.
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || range.prefix > longest) {
        throw std::invalid_argument("not an address or a network: " + entry);
      }
    }
    networks_.push_back(range);
  }
}

bool TrustedProxies::contains(const ip::address& given) const {
  const ip::address address = plainAddress(given);
  std::array<unsigned char, 16> bytes{};
  if (address.is_v6()) {
    const auto b = address.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  for (const Range& range : networks_) {
    // IPv4 fills only the first four bytes, so without this test it could match the start of an
    // IPv6 range.
    if (range.v6 != address.is_v6()) continue;
    unsigned left = range.prefix;
    bool inside = true;
    for (size_t i = 0; left > 0 && inside; ++i) {
      const unsigned bits = left >= 8 ? 8 : left;
      // With prefix 12 the first byte is compared whole. Four bits are left for the second: 0xff
      // << 4 is 0xff0, cut to 0xf0, so 16 and 31 match each other there but 32 does not.
      const auto mask = static_cast<unsigned char>(0xff << (8 - bits));
      inside = (bytes[i] & mask) == (range.bytes[i] & mask);
      left -= bits;
    }
    if (inside) return true;
  }
  return false;
}

std::string TrustedProxies::clientAddress(std::string_view peer, std::string_view forwardedFor) const {
  const auto peerAddress = addressOf(peer);
  if (!peerAddress) return std::string(peer);
  ip::address client = *peerAddress;
  // Each proxy appends the address it was reached from; walk back from the
  // nearest while the hop we stand on is one we trust.
  std::string_view rest = forwardedFor;
  // With P and Q trusted, peer P and header "X, C, Q", the walk takes Q, then C, and stops because
  // C is not trusted. X stays unread, as C could have written anything there. If every hop is
  // trusted, the leftmost one is the answer.
  while (contains(client) && !trimmed(rest).empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const auto hop = addressOf(entry);
    if (!hop) break;
    client = *hop;
  }
  return client.to_string();
}

}  // namespace kelvo::service::http
