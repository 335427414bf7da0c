/*
 * Wraps libsodium for password hashes, random tokens and codes, and SHA-256 digests. Each public
 * function that calls the library runs `initSodium` first, so callers need no start-up step.
 */
#include "service/accounts/secrets.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace kelvo::service::accounts {
namespace {

void initSodium() {
  // The static runs this once, even across threads; `sodium_init` gives 1 when already started,
  // hence the test for not negative.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not start");
}

std::string hex(const unsigned char* bytes, size_t size) {
  // `sodium_bin2hex` also writes a closing NUL, so 32 bytes need 65 characters; the last is then
  // dropped.
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> hashPassword(std::string_view password) {
  initSodium();
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  // The buffer is padded with zeros; building from the pointer stops at the first.
  return std::string(out.data());
}

bool passwordMatches(const std::string& hash, std::string_view password) {
  initSodium();
  if (hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string newToken() {
  initSodium();
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return hex(bytes.data(), bytes.size());
}

std::string sha256Hex(std::string_view text) {
  initSodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex(digest.data(), digest.size());
}

std::string newCode() {
  initSodium();
  std::string code = std::to_string(randombytes_uniform(1000000));
  // Restores leading zeros: 42 becomes "000042".
  return std::string(6 - code.size(), '0') + code;
}

std::string codeHash(std::string_view address, std::string_view code) {
  std::string text(address);
  // The separator keeps the two parts from running together: "a1" with "2" differs from "a" with
  // "12".
  text += '\n';
  text += code;
  return sha256Hex(text);
}

}  // namespace kelvo::service::accounts
