/*
 * Finds a file's published SHA-256 digest in a checksum list and computes the digest of bytes or
 * of a file on disk. Both sides come out as lower-case hex, so callers can compare them as plain
 * strings. A failure inside OpenSSL shows up as an empty digest, which never equals a listed one
 * because those have 64 digits.
 */
#include "ytdlp_update/checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>

#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::ytdlp_update {
namespace {

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kHexDigits = 64;

bool isHexDigest(std::string_view text) {
  if (text.size() != kHexDigits) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Walks the list line by line, skips lines that do not start with a digest and a blank, and
// returns the first match. The name must match in full, so an entry for "yt-dlp.exe" does not
// answer for "yt-dlp".
std::optional<std::string> checksumFor(std::string_view list, std::string_view fileName) {
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    // The last line may lack its newline; the list is then emptied to end the loop.
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto gap = line.find(' ');
    if (gap == std::string_view::npos || !isHexDigest(line.substr(0, gap))) continue;
    std::string_view name = line.substr(gap + 1);
    // sha256sum marks the file as text with a blank and as binary with '*'.
    if (!name.empty() && (name.front() == ' ' || name.front() == '*')) name.remove_prefix(1);
    if (name == fileName) return lowered(line.substr(0, gap));
  }
  return std::nullopt;
}

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // A context that cannot be set up is dropped, which turns add into a no-op and makes hex return
  // "".
  if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
}

void Sha256::add(std::string_view bytes) {
  if (context_) EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!context_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3c becomes "3c".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xf];
  }
  return out;
}

// Reads in blocks of 64 KiB, so memory use does not grow with the file.
std::optional<std::string> sha256OfFile(const std::string& path, std::string& error) {
  const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    error = util::osError("open", path);
    return std::nullopt;
  }
  Sha256 digest;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = util::osError("read", path);
      return std::nullopt;
    }
    if (n == 0) break;
    digest.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex();
}

}  // namespace kelvo::ytdlp_update
