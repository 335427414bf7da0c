#pragma once
// Passwords (Argon2id), tokens, codes and their hashes, all from libsodium.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::service::accounts {

// Argon2id in libsodium's self-describing text form; nullopt when out of memory.
std::optional<std::string> hashPassword(std::string_view password);
bool passwordMatches(const std::string& hash, std::string_view password);

// 256 random bits as 64 lowercase hex digits.
std::string newToken();
// Hex of SHA-256 over the text: how tokens and codes are kept.
std::string sha256Hex(std::string_view text);
// Six decimal digits, uniform.
std::string newCode();
// How a code is kept: bound to its address, so one hash cannot serve another.
std::string codeHash(std::string_view address, std::string_view code);

}  // namespace kelvo::service::accounts
