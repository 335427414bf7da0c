#include "server/file_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "log/log.h"
#include "util/base64.h"
#include "util/fd.h"

namespace kelvo::server {
namespace {

constexpr const char* kContentType = "video/mp4";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr std::size_t kPieceSize = 256 * 1024;

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '-') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string withoutFileSuffixes(std::string text) {
  static constexpr std::string_view kSuffix = ".file";
  for (std::size_t at = text.find(kSuffix); at != std::string::npos; at = text.find(kSuffix)) {
    text.erase(at, kSuffix.size());
  }
  return text;
}

void answerText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kTextType);
}

// Streams [start, start + length) of the file; the handle lives as long as the
// answer, also when the client goes away before the end.
void streamFile(httplib::Response& res, std::shared_ptr<util::UniqueFd> file, std::int64_t start,
                std::int64_t length) {
  if (length == 0) {
    // httplib writes no length for an empty provider; an empty body carries "Content-Length: 0".
    res.set_content("", kContentType);
    return;
  }
  auto piece = std::make_shared<std::vector<char>>(std::min<std::size_t>(static_cast<std::size_t>(length), kPieceSize));
  res.set_content_provider(
      static_cast<std::size_t>(length), kContentType,
      [file, piece, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t wanted = std::min(length, piece->size());
        const off_t position = static_cast<off_t>(start) + static_cast<off_t>(offset);
        ssize_t n;
        do {
          n = ::pread(file->get(), piece->data(), wanted, position);
        } while (n < 0 && errno == EINTR);
        // A file that shrank under us cannot fill the promised length: end the answer.
        if (n <= 0) return false;
        return sink.write(piece->data(), static_cast<std::size_t>(n));
      },
      [file, piece](bool) mutable {
        file.reset();
        piece.reset();
      });
}

}  // namespace

std::variant<ByteRange, std::string> parseRange(const std::string& header, std::int64_t size) {
  static constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::string("invalid range header");
  const std::string_view rangeText = std::string_view(header).substr(kPrefix.size());
  const std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos || rangeText.find('-', dash + 1) != std::string_view::npos) {
    return std::string("invalid range format");
  }
  const auto first = parseDecimal(rangeText.substr(0, dash));
  if (!first) return std::string("invalid start value");
  const auto last = parseDecimal(rangeText.substr(dash + 1)).value_or(size - 1);
  if (*first >= size || last >= size || *first > last) return std::string("range out of bounds");
  return ByteRange{*first, last};
}

void FileLoader::ServeHTTP(const httplib::Request& req, httplib::Response& res) const {
  const std::string requested = req.path.starts_with("/") ? req.path.substr(1) : req.path;
  const auto decoded = util::base64Decode(withoutFileSuffixes(requested));
  if (!decoded) return answerText(res, 400, "Could not load file " + requested);

  const std::string& path = *decoded;
  log::consoleError("Requesting file: " + path);
  // Only regular files are served. A FIFO or a device would block the open or
  // the reads for ever, and a folder has a size that is no content. The type is
  // checked before opening, so a device is never opened, and again on the open
  // handle, which cannot block, in case the path changed in between.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return answerText(res, 404, "Could not load file " + path);
  }
  auto file = std::make_shared<util::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!*file) return answerText(res, 404, "Could not load file " + path);
  if (::fstat(file->get(), &status) != 0) return answerText(res, 500, "Could not get file info");
  if (!S_ISREG(status.st_mode)) return answerText(res, 404, "Could not load file " + path);
  const std::int64_t size = status.st_size;

  const std::string rangeHeader = req.get_header_value("Range");
  if (!rangeHeader.empty()) {
    const auto parsed = parseRange(rangeHeader, size);
    const auto* range = std::get_if<ByteRange>(&parsed);
    if (!range) return answerText(res, 400, "Invalid Range header");
    const std::int64_t length = range->last - range->first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                        "/" + std::to_string(size));
    return streamFile(res, std::move(file), range->first, length);
  }
  res.status = 200;
  streamFile(res, std::move(file), 0, size);
}

}  // namespace kelvo::server
