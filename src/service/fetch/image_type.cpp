/*
 * Compares the leading bytes with the signatures of a few image formats and returns the type of
 * the first match.
 */
#include "service/fetch/image_type.h"

namespace kelvo::service::fetch {

std::optional<std::string> imageTypeOf(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.substr(0, 3) == "\xFF\xD8\xFF"sv) return "image/jpeg";
  if (bytes.substr(0, 8) == "\x89PNG\r\n\x1A\n"sv) return "image/png";
  if (bytes.substr(0, 6) == "GIF87a"sv || bytes.substr(0, 6) == "GIF89a"sv) return "image/gif";
  // The size test must come first, because substr(8, 4) throws on fewer than 8 bytes. "RIFF" also
  // opens other formats, so bytes 8 to 11 decide.
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF"sv && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp"sv &&
      (bytes.substr(8, 4) == "avif"sv || bytes.substr(8, 4) == "avis"sv)) {
    return "image/avif";
  }
  if (bytes.size() >= 14 && bytes.substr(0, 2) == "BM"sv) return "image/bmp";
  return std::nullopt;
}

}  // namespace kelvo::service::fetch
