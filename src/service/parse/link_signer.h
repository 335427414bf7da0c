#pragma once
// Signs the streams a merge link names, so the service later joins only
// streams it chose itself and never fetches addresses a client made up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::service::parse {

// Whose a merge link is and until when it may start a merge: signed with the
// streams, so a link that leaks works for no one else, and not for ever.
struct LinkScope {
  std::int64_t customer = 0;
  std::int64_t expiresAt = 0;  // seconds since 1970
};

// How long a merge link from a parse stays good: the page uses it within the day.
inline constexpr std::int64_t kMergeLinkSeconds = 24 * 3600;

class LinkSigner {
 public:
  // `key`: the service's secret bytes; an empty key is refused (std::invalid_argument).
  explicit LinkSigner(std::string key);

  // Lowercase hex of HMAC-SHA256 over `text`.
  std::string sign(std::string_view text) const;
  // True when `signature` is the signature of `text`; compared in constant time.
  bool verify(std::string_view text, std::string_view signature) const;

  // The same key, for the links of one customer's parse.
  LinkSigner scoped(LinkScope scope) const;
  const std::optional<LinkScope>& scope() const { return scope_; }

  // 32 random bytes from the system's generator, for a service without a configured key.
  static std::string randomKey();

 private:
  std::string key_;
  std::optional<LinkScope> scope_;
};

}  // namespace kelvo::service::parse
