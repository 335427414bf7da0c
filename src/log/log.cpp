/*
 * Builds log records as key=value lines and sends them to the log file and standard output, beside
 * plain console text. A record is formatted in full before gMutex is taken; the lock then covers
 * both writes, so the file and the console show records in the same order.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/posix_io.h"

namespace kelvo::log {
namespace {

// Levels run from most to least severe, so debug (5) exceeds info (4) and is dropped, while error
// (2) passes.
constexpr Level kThreshold = Level::info;

std::mutex gMutex;
int gFile = -1;  // guarded by gMutex; kept open for the life of the process

// Any other character, such as a space, "=" or ":", makes formatValue quote the whole value.
bool isBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string localTimeRfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::array<char, 40> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string text = buf.data();
  // strftime gives +0100; RFC 3339 wants +01:00, or Z for UTC.
  if (text.size() >= 5) {
    const std::string zone = text.substr(text.size() - 5);
    text.resize(text.size() - 5);
    // For example, "+0530" is split after three characters and becomes "+05:30".
    text += zone == "+0000" ? std::string("Z") : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  return text;
}

void writeLine(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard lock(gMutex);
  util::writeAll(fd, text);
}

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::panic: return "panic";
    case Level::fatal: return "fatal";
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: return "trace";
  }
  return "info";
}

std::string formatValue(std::string_view value) {
  // An empty value starts as not bare, so it is written as "" in quotes.
  bool bare = !value.empty();
  for (char c : value) bare = bare && isBareChar(c);
  if (bare) return std::string(value);
  std::string out = "\"";
  static constexpr char kHex[] = "0123456789abcdef";
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not below 0x20 and pass
  // through unchanged.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // High digit first: byte 0x1b gives 1 and then b, written as \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string formatRecord(std::string_view time, Level level, std::string_view msg) {
  return "time=" + formatValue(time) + " level=" + std::string(levelName(level)) +
         " msg=" + formatValue(msg);
}

void open(const std::string& directory) {
  const std::string path = directory + "/logs.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  std::lock_guard lock(gMutex);
  // A repeated call replaces the earlier file; if opening failed, gFile becomes -1 and records go
  // to standard output only.
  if (gFile >= 0) ::close(gFile);
  gFile = fd;
}

void write(Level level, std::string_view msg) {
  if (level > kThreshold) return;
  // Line breaks inside msg are already escaped, so this one ends the record.
  const std::string line = formatRecord(localTimeRfc3339(), level, msg) + "\n";
  std::lock_guard lock(gMutex);
  if (gFile >= 0) util::writeAll(gFile, line);
  util::writeAll(STDOUT_FILENO, line);
}

void console(std::string_view line) { writeLine(STDOUT_FILENO, line); }

void consoleError(std::string_view line) { writeLine(STDERR_FILENO, line); }

// Takes the lock itself, since writeLine would add a line end.
void consoleText(std::string_view text) {
  std::lock_guard lock(gMutex);
  util::writeAll(STDOUT_FILENO, text);
}

}  // namespace kelvo::log
