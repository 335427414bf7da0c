#pragma once
// An HTTP server on 127.0.0.1 serving one body by ranges, written on plain
// sockets so that every byte sent and every fault is the test's to decide:
// it counts the body bytes it sends (a piece cut off by the reader hanging up
// still counts whole), honours Range and If-Range (or ignores
// them), and hangs up or falls silent at chosen offsets of the body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::mediatest {

class RangeServer {
 public:
  RangeServer(std::string body, std::string etag) : body_(std::move(body)), etag_(std::move(etag)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the range server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~RangeServer() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/video.mp4"; }

  // Another file under the same address, as after the source was replaced.
  void replace(std::string body, std::string etag) {
    const std::lock_guard lock(mutex_);
    body_ = std::move(body);
    etag_ = std::move(etag);
  }
  // Sent as Last-Modified with every reply; an If-Range of it matches too.
  void lastModified(std::string date) {
    const std::lock_guard lock(mutex_);
    lastModified_ = std::move(date);
  }
  // Every reply is the whole body with 200, as from a server without ranges.
  void ignoreRanges() {
    const std::lock_guard lock(mutex_);
    ignoreRanges_ = true;
  }
  // The next reply that reaches `offset` of the body sends up to it and hangs up
  // (`times` replies in all; -1: every one). Only replies to a range that
  // begins at `repliesFrom` or later count: a reply whose reader stops short
  // of the offset would use the fault up without meeting it.
  void dropAt(std::int64_t offset, int times = 1, std::int64_t repliesFrom = 0) {
    const std::lock_guard lock(mutex_);
    faults_.push_back({offset, times, false, repliesFrom});
  }
  // A reply that reaches `offset` sends up to it and then nothing, holding the
  // connection open until `releaseStalls` or the end of the server.
  void stallAt(std::int64_t offset) {
    const std::lock_guard lock(mutex_);
    faults_.push_back({offset, -1, true, 0});
  }
  void releaseStalls() {
    {
      const std::lock_guard lock(mutex_);
      faults_.clear();
      released_generation_++;
    }
    released_.notify_all();
  }

  std::int64_t bytesServed() const { return served_; }
  // Counts from nothing again, once every connection open so far has ended: a
  // request an earlier run left behind when it stopped (the server had not
  // yet read it) is still answered, into a socket nobody reads, and must not
  // count as the next run's.
  void resetCount() {
    std::unique_lock lock(mutex_);
    closed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_.empty(); });  // a guard, not a pace
    served_ = 0;
  }
  int stalled() const { return stalled_; }
  // The Range and If-Range header of each request so far ("" when absent).
  struct Asked {
    std::string range;
    std::string ifRange;
  };
  std::vector<Asked> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Fault {
    std::int64_t offset;
    int times;  // -1: always
    bool stall;
    std::int64_t repliesFrom;
  };

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      const std::lock_guard lock(mutex_);
      if (fd < 0 || closing_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      open_.push_back(fd);
      connections_.emplace_back([this, fd] {
        serve(fd);
        const std::lock_guard lock(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
        closed_.notify_all();
      });
    }
  }

  static std::string headerValue(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    std::size_t begin = at + 3 + name.size();
    while (begin < head.size() && head[begin] == ' ') ++begin;
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }

  bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string range = headerValue(head, "range");
    const std::string ifRange = headerValue(head, "if-range");
    std::string body;
    std::string etag;
    std::string modified;
    bool ignore = false;
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back({range, ifRange});
      body = body_;
      etag = etag_;
      modified = lastModified_;
      ignore = ignoreRanges_;
    }
    const auto size = static_cast<std::int64_t>(body.size());
    std::int64_t first = 0;
    std::int64_t last = size - 1;
    bool partial = false;
    // A weak ETag never matches in If-Range.
    const bool validatorHolds = ifRange.empty() || (ifRange == etag && !etag.starts_with("W/")) ||
                                (!modified.empty() && ifRange == modified);
    if (!ignore && range.starts_with("bytes=") && validatorHolds) {
      const std::string spec = range.substr(6);
      const auto dash = spec.find('-');
      first = std::stoll(spec.substr(0, dash));
      if (dash + 1 < spec.size()) last = std::min<std::int64_t>(last, std::stoll(spec.substr(dash + 1)));
      if (first >= size) {
        const std::string reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                                  std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(fd, reply.data(), reply.size());
        return;
      }
      partial = true;
    }
    std::string reply = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    reply += "Content-Length: " + std::to_string(last - first + 1) + "\r\nConnection: close\r\n";
    if (!etag.empty()) reply += "ETag: " + etag + "\r\n";
    if (!modified.empty()) reply += "Last-Modified: " + modified + "\r\n";
    if (!ignore) reply += "Accept-Ranges: bytes\r\n";
    if (partial) {
      reply += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
               std::to_string(size) + "\r\n";
    }
    reply += "\r\n";
    if (!sendAll(fd, reply.data(), reply.size())) return;

    const std::int64_t end = last + 1;
    std::optional<Fault> fault = claimFault(first, end);
    const std::int64_t stopAt = fault ? fault->offset : end;
    for (std::int64_t at = first; at < stopAt;) {
      const std::int64_t piece = std::min<std::int64_t>(64 * 1024, stopAt - at);
      // Counted before it goes: the reader may be done before this thread runs on.
      served_ += piece;
      if (!sendAll(fd, body.data() + at, static_cast<std::size_t>(piece))) return;
      at += piece;
    }
    if (fault && fault->stall) {
      std::unique_lock lock(mutex_);
      ++stalled_;
      const int generation = released_generation_;
      released_.wait(lock, [&] { return closing_ || released_generation_ != generation; });
    }
  }

  // The first fault inside [first, end) that still applies, used up once.
  std::optional<Fault> claimFault(std::int64_t first, std::int64_t end) {
    const std::lock_guard lock(mutex_);
    Fault* chosen = nullptr;
    for (Fault& fault : faults_) {
      if (fault.times == 0 || fault.offset < first || fault.offset >= end || first < fault.repliesFrom) continue;
      if (!chosen || fault.offset < chosen->offset) chosen = &fault;
    }
    if (!chosen) return std::nullopt;
    if (chosen->times > 0) --chosen->times;
    return *chosen;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::list<std::thread> connections_;  // only the acceptor adds, only the destructor joins
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable closed_;
  int released_generation_ = 0;
  bool closing_ = false;
  std::vector<int> open_;
  std::string body_;
  std::string etag_;
  std::string lastModified_;
  bool ignoreRanges_ = false;
  std::vector<Fault> faults_;
  std::vector<Asked> requests_;
  std::atomic<std::int64_t> served_ = 0;
  std::atomic<int> stalled_ = 0;
};

}  // namespace kelvo::mediatest
