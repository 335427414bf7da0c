#pragma once
// Addresses found inside documents fetched from outside (a playlist's
// segments), made absolute and held to the schemes the client speaks.
#include <optional>
#include <string>

namespace kelvo::net {

// `reference` resolved against `base` as a browser resolves a link in a page
// at `base`; nullopt when either cannot be read as an address, when the
// reference holds a control character, or when the result is not http or https.
std::optional<std::string> resolveHttpUrl(const std::string& base, const std::string& reference);

// True for an absolute http or https address.
bool isHttpUrl(const std::string& url);

}  // namespace kelvo::net
