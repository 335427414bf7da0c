/*
 * Keeps one buffer between the socket and httplib, so that a request head can be measured and
 * parsed before httplib reads the same bytes. receive() appends what the socket gives, readHead()
 * scans it without consuming, and read() then hands it out from consumed_ on. For each request the
 * order is awaitRequest(), readHead(), then httplib's reads; bytes beyond the request stay
 * buffered for the next one.
 */
#include "server/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace kelvo::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReceiveSize = 16 * 1024;

// poll() for one event; 1 ready, 0 time-out, -1 error.
int waitFor(socket_t sock, short events, milliseconds timeout) {
  pollfd entry{sock, events, 0};
  int ready;
  do {
    // poll() takes a negative timeout as no limit, so a deadline already passed is clamped to 0. A
    // result of 1 can also mean a hang-up or an error, which the next recv() or send() reports.
    ready = ::poll(&entry, 1, static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  return ready;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "Name: value" lines after the request line; lines without a colon are skipped, as httplib does.
httplib::Headers parseHeaderLines(std::string_view head) {
  httplib::Headers headers;
  // Starting at the first newline skips the request line. Lines are cut at '\n' alone, so the '\r'
  // stays on the value until trimmed() takes it off.
  std::size_t lineStart = head.find('\n');
  while (lineStart != std::string_view::npos && lineStart + 1 < head.size()) {
    const std::size_t next = head.find('\n', lineStart + 1);
    const std::string_view line =
        head.substr(lineStart + 1, (next == std::string_view::npos ? head.size() : next) - lineStart - 1);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.emplace(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    }
    lineStart = next;
  }
  return headers;
}

// Leaves ip and port untouched when the socket call fails.
void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  const int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

}  // namespace

ConnectionStream::ConnectionStream(socket_t sock, milliseconds readTimeout, milliseconds writeTimeout)
    : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

// Returns the bytes added, 0 when the peer has ended its side, and -1 for a time-out as well as an
// error.
ssize_t ConnectionStream::receive(milliseconds timeout) {
  if (waitFor(sock_, POLLIN, timeout) <= 0) return -1;
  if (consumed_ > 0 && consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  const std::size_t before = buffer_.size();
  // Grown to give recv() room, then cut to what came: with 100 bytes held and 500 received, the
  // size goes to 16484 and back to 600.
  buffer_.resize(before + kReceiveSize);
  ssize_t n;
  do {
    n = ::recv(sock_, buffer_.data() + before, kReceiveSize, 0);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n;
}

bool ConnectionStream::awaitRequest(milliseconds idle, const std::function<bool()>& stopping) {
  // A pipelined request may already be here, and poll() would not report it.
  if (buffered() > 0) return true;
  // Short waits, so that a stopping server is noticed soon.
  const auto giveUp = Clock::now() + idle;
  while (!stopping()) {
    const auto left = std::chrono::duration_cast<milliseconds>(giveUp - Clock::now());
    if (left.count() <= 0) return false;
    const int ready = waitFor(sock_, POLLIN, std::min(left, milliseconds(100)));
    if (ready < 0) return false;
    if (ready > 0) return true;
  }
  return false;
}

ConnectionStream::Head ConnectionStream::readHead(const HeadLimits& limits) {
  // Drop what httplib has taken, so the head starts the buffer.
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  const auto giveUp = Clock::now() + limits.patience;
  std::size_t searchedTo = 0;
  while (true) {
    const std::size_t end = buffer_.find("\r\n\r\n", searchedTo);
    const std::size_t headLength = end == std::string::npos ? buffer_.size() : end + 4;
    const std::string_view head(buffer_.data(), headLength);
    // Body bytes behind a complete head are not counted. Such a head has one newline per line plus
    // the blank line's, hence the + 1: with maxLines 100, 100 lines give 101 newlines and pass,
    // 101 lines give 102 and do not.
    if (headLength > limits.maxBytes ||
        static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) > limits.maxLines + 1) {
      return Head::tooLarge;
    }
    if (end != std::string::npos) {
      headers_ = parseHeaderLines(head.substr(0, end));
      // consumed_ is 0 here, so the head starts at connection byte handedOut_: after 500 bytes, a
      // 200-byte head ends at 700, and a 50-byte body would end at 750.
      headEnd_ = handedOut_ + headLength;
      declaredBody_ = 0;
      const auto found = headers_.find("Content-Length");
      const std::string length = found == headers_.end() ? "" : found->second;
      std::size_t declared = 0;
      // The whole value must be digits: "12" gives 12, while "12x" or an empty value goes to the
      // branch below.
      const auto [at, error] = std::from_chars(length.data(), length.data() + length.size(), declared);
      if (error == std::errc() && at == length.data() + length.size()) {
        declaredBody_ = declared;
      } else if (found != headers_.end()) {
        declaredBody_ = static_cast<std::size_t>(-1);  // a length we cannot read is refused as too large
      }
      return Head::complete;
    }
    // The blank line may be split between two receives, so the last 3 bytes are searched again: 10
    // bytes ending in "\r\n\r" resume at 7 and match once '\n' arrives.
    searchedTo = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    const auto left = std::chrono::duration_cast<milliseconds>(giveUp - Clock::now());
    if (left.count() <= 0) return Head::tooSlow;
    const ssize_t n = receive(std::min(left, readTimeout_));
    if (n == 0) return Head::ended;
    if (n < 0) return buffer_.empty() ? Head::ended : Head::tooSlow;
  }
}

bool ConnectionStream::bodyLeftUnread() const { return handedOut_ < headEnd_ + declaredBody_; }

// Only writes; shutting the socket is left to the caller. A failed write drops the rest of the
// answer.
void ConnectionStream::answerAndClose(int status, const char* reason, const std::string& body) {
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t done = 0;
  while (done < answer.size()) {
    const ssize_t n = write(answer.data() + done, answer.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool ConnectionStream::is_readable() const { return buffered() > 0 || waitFor(sock_, POLLIN, readTimeout_) > 0; }

bool ConnectionStream::is_writable() const {
  if (waitFor(sock_, POLLOUT, writeTimeout_) <= 0) return false;
  // Still open: nothing to read, or bytes (not the end) waiting.
  if (waitFor(sock_, POLLIN, milliseconds(0)) == 0) return true;
  // MSG_PEEK leaves the byte in the socket for the next receive(); a result of 0 means the peer
  // has ended.
  char byte;
  ssize_t n;
  do {
    n = ::recv(sock_, &byte, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  // The socket is touched only when the buffer is empty, and its end is reported as -1, like a
  // time-out.
  if (buffered() == 0 && receive(readTimeout_) <= 0) return -1;
  const std::size_t n = std::min(size, buffered());
  std::memcpy(ptr, buffer_.data() + consumed_, n);
  consumed_ += n;
  handedOut_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (waitFor(sock_, POLLOUT, writeTimeout_) <= 0) return -1;
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process. Fewer bytes than asked may be sent.
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const { addressOf(sock_, true, ip, port); }

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const { addressOf(sock_, false, ip, port); }

}  // namespace kelvo::server
