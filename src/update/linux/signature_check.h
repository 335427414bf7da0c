#pragma once
// Detached Ed25519 signatures of update packages.
#include <string>
#include <string_view>

namespace kelvo::update {

// `publicKey` is the standard base64 of the 32 raw key bytes, `signature` the
// standard base64 of the 64 raw signature bytes (white space around either is
// ignored). Returns "" when `signature` signs exactly `message`, otherwise why not.
std::string checkEd25519(std::string_view publicKey, std::string_view signature, std::string_view message);

// The same over the whole content of a file.
std::string checkEd25519File(std::string_view publicKey, std::string_view signature, const std::string& path);

}  // namespace kelvo::update
