/*
 * Blocks on the pipe until its end or a read error, cutting the bytes into lines that go first to
 * the debug log and then to the handler, on the calling thread.
 */
#include "process/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/log.h"

namespace kelvo::process {

LineReader::LineReader(util::UniqueFd pipe, std::string prefix, std::string readError, LineHandler onLine)
    : pipe_(std::move(pipe)), prefix_(std::move(prefix)), readError_(std::move(readError)), onLine_(std::move(onLine)) {}

void LineReader::run() {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const ssize_t n = ::read(pipe_.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      log::error(readError_ + std::strerror(errno));
      break;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n', scanned); end != std::string::npos;
         end = pending.find('\n', start)) {
      // The view includes the line feed and points into `pending`, so it holds only during the
      // handler call.
      const std::string_view line(pending.data() + start, end + 1 - start);
      log::debug(prefix_ + std::string(line));
      onLine_(line);
      start = end + 1;
    }
    pending.erase(0, start);
    // The remainder has no line feed, so the next search starts at the new bytes: "ab\ncd" leaves
    // "cd" and `scanned` 2.
    scanned = pending.size();
  }
  pipe_.reset();
}

}  // namespace kelvo::process
