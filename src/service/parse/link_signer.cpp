/*
 * Signs and verifies text with HMAC-SHA256 under one key. The scope is only carried along: sign()
 * does not mix it in, so whoever builds the text must write the customer and expiry into it for
 * the signature to cover them.
 */
#include "service/parse/link_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kelvo::service::parse {
namespace {

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    // High half first, so byte 0xaf becomes "af" and a 32-byte digest 64 characters.
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

LinkSigner::LinkSigner(std::string key) : key_(std::move(key)) {
  if (key_.empty()) throw std::invalid_argument("the link signing key is empty");
}

std::string LinkSigner::sign(std::string_view text) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return hex(digest, length);
}

bool LinkSigner::verify(std::string_view text, std::string_view signature) const {
  const std::string expected = sign(text);
  // The comparison below reads as many bytes from both sides, so a shorter signature would be read
  // past its end.
  if (signature.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

LinkSigner LinkSigner::scoped(LinkScope scope) const {
  LinkSigner copy(*this);
  copy.scope_ = scope;
  return copy;
}

std::string LinkSigner::randomKey() {
  std::string key(32, '\0');
  // Anything but 1 means the buffer may not be random, so no key is returned.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
  return key;
}

}  // namespace kelvo::service::parse
