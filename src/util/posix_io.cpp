/*
 * Wraps the POSIX read and write calls in loops that retry after a signal and carry on after a
 * partial transfer, and turns errno into a message.
 */
#include "util/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo::util {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a write that takes nothing would loop for ever
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool writeAllAt(int fd, std::string_view bytes, long long offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // After 60 of 100 bytes written at offset 500, the next round writes the other 40 at 560.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end here, so the caller cannot tell a cut-off text from a
    // whole one.
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string osError(std::string_view operation, std::string_view path) {
  // Read errno first: the string work below may allocate and change it.
  const char* reason = std::strerror(errno);
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace kelvo::util
