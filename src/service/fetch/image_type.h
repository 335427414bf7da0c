#pragma once
// The content type of a cover, read from its first bytes rather than taken
// from the remote server: only raster images are passed on, so a document
// or script posing as a cover is never served from the service's origin.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::service::fetch {

// "image/jpeg", "image/png", "image/gif", "image/webp", "image/avif" or
// "image/bmp"; nothing for anything else.
std::optional<std::string> imageTypeOf(std::string_view bytes);

}  // namespace kelvo::service::fetch
