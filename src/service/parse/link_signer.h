#pragma once
// Signs the streams a merge link names, so the service later joins only
// streams it chose itself and never fetches addresses a client made up.
#include <string>
#include <string_view>

namespace kelvo::service::parse {

class LinkSigner {
 public:
  // `key`: the service's secret bytes; an empty key is refused (std::invalid_argument).
  explicit LinkSigner(std::string key);

  // Lowercase hex of HMAC-SHA256 over `text`.
  std::string sign(std::string_view text) const;
  // True when `signature` is the signature of `text`; compared in constant time.
  bool verify(std::string_view text, std::string_view signature) const;

  // 32 random bytes from the system's generator, for a service without a configured key.
  static std::string randomKey();

 private:
  std::string key_;
};

}  // namespace kelvo::service::parse
