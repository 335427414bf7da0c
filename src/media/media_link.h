#pragma once
// Unwrapping of the remote service's proxied media links.
#include <string>

namespace kelvo::media {

inline constexpr const char* kProxiedMediaPath = "/video_parse/download/video";

// The real media URL inside a proxied link of `mediaHost` (its "url" query
// value, base64); any other link, or one that cannot be unwrapped, unchanged.
std::string decodeUrlFromBase64(const std::string& link, const std::string& mediaHost);

// The first value of `name` in a URL's query, decoded as a form value ("+" is a
// blank). Pairs with a bad escape or a ";" are skipped. "" when there is none.
std::string firstQueryValue(const std::string& url, const std::string& name);

}  // namespace kelvo::media
