/*
 * Streams a file through a base64 encoder in 1024-byte pieces and wraps the result, with the
 * caller's key, in one JSON text.
 */
#include "media/file_to_base64.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "util/base64.h"
#include "util/fd.h"
#include "util/json_text.h"

namespace kelvo::media {

std::string fileToBase64(const std::string& path, const std::string& key) {
  const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return "";
  util::Base64Encoder encoder;
  char piece[1024];
  while (true) {
    const ssize_t n = ::read(file.get(), piece, sizeof piece);
    // An empty file stops at the first read and still goes on to the JSON step, so it is not
    // treated as a failure.
    if (n == 0) break;
    if (n < 0) {
      // A signal cut the read short before any byte came, so it is tried again.
      if (errno == EINTR) continue;
      return "";
    }
    encoder.feed(std::string_view(piece, static_cast<std::size_t>(n)));
  }
  try {
    // nlohmann keeps members sorted by name, which is also the order wanted here.
    return util::htmlSafeJson(nlohmann::json{{"data", encoder.finish()}, {"key", key}});
  } catch (const std::exception& error) {
    log::error(std::string("Error marshalling to JSON:") + error.what());
    return "";
  }
}

}  // namespace kelvo::media
