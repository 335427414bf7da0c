/*
 * Splits what a pipe delivers into lines and turns FFmpeg's time texts into seconds and a
 * percentage. ProgressReader::run hands each complete line to its handler. Of JobProgress's two
 * handlers, the standard-error one stores the duration and the standard-output one divides by it.
 * That shared number is atomic, so the two may run on different threads, and nothing is emitted
 * until it is above 0.
 */
#include "media/progress_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/log.h"

namespace kelvo::media {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "dd:dd:dd?dd" at the start of `text`.
bool isTimeText(std::string_view text) {
  if (text.size() < 11) return false;
  static constexpr const char* kShape = "dd:dd:dd?dd";
  for (int i = 0; i < 11; ++i) {
    const char want = kShape[i];
    if (want == 'd' && !isDigit(text[i])) return false;
    if (want == ':' && text[i] != ':') return false;
  }
  return true;
}

std::optional<std::string> findTimeAfter(std::string_view line, std::string_view label) {
  // A label without a time after it does not end the search: "Duration: N/A" is passed over and a
  // later label in the same line may still match.
  for (std::size_t at = line.find(label); at != std::string_view::npos; at = line.find(label, at + 1)) {
    const std::string_view rest = line.substr(at + label.size());
    if (isTimeText(rest)) return std::string(rest.substr(0, 11));
  }
  return std::nullopt;
}

double numberOrZero(std::string_view part) {
  // strtod would skip leading blanks, so a part that starts with one is refused before it gets
  // there.
  if (part.empty() || part.front() == ' ' || part.front() == '\t') return 0;
  const std::string text(part);
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // The whole part must be used up: "12x" stops early and counts as 0, as does a value out of
  // range.
  if (end != text.c_str() + text.size() || errno == ERANGE) return 0;
  return value;
}

}  // namespace

double parseDuration(std::string_view text) {
  double parts[3] = {0, 0, 0};
  // "01:02:03.50" gives 1 * 3600 + 2 * 60 + 3.5 = 3723.5. Parts fill from the left, so "05" alone
  // counts as five hours.
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = text.find(':');
    parts[i] = numberOrZero(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::optional<std::string> findDuration(std::string_view line) { return findTimeAfter(line, "Duration: "); }
std::optional<std::string> findOutTime(std::string_view line) { return findTimeAfter(line, "out_time="); }

ProgressReader::ProgressReader(util::UniqueFd pipe, std::string prefix, std::string readError, LineHandler onLine)
    : pipe_(std::move(pipe)), prefix_(std::move(prefix)), readError_(std::move(readError)), onLine_(std::move(onLine)) {}

void ProgressReader::run() {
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
      // The view points into `pending`, which is cut after this loop, so a handler that keeps the
      // line must copy it.
      const std::string_view line(pending.data() + start, end + 1 - start);
      log::debug(prefix_ + std::string(line));
      onLine_(line);
      start = end + 1;
    }
    // What stays has no line feed, so the next search starts at the new bytes and a long line is
    // not scanned again on each read.
    pending.erase(0, start);
    scanned = pending.size();
  }
  pipe_.reset();
}

void JobProgress::onStderrLine(std::string_view line) {
  if (const auto time = findDuration(line)) duration_.store(parseDuration(*time));
}

void JobProgress::onStdoutLine(std::string_view line) {
  const auto time = findOutTime(line);
  if (!time) return;
  const double total = duration_.load();
  // With a duration of 200 seconds, "out_time=00:00:50.00" emits 25.
  if (total > 0) emit_(parseDuration(*time) / total * 100);
}

}  // namespace kelvo::media
