#pragma once
// One client connection as httplib reads and writes it, with the request head
// read by us first, under limits: a head larger than a browser ever sends, or
// one that takes too long to arrive, ends the connection before httplib parses
// anything. The stream lives as long as the connection, so bytes read ahead of
// one request (a pipelined next request) are kept for the next.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

namespace kelvo::server {

struct HeadLimits {
  std::size_t maxBytes = 32 * 1024;  // request line and headers together
  std::size_t maxLines = 100;        // request line and header lines
  std::chrono::milliseconds patience{10'000};  // for the whole head once it has begun
};

class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout);

  enum class Head { complete, ended, tooLarge, tooSlow };
  // Waits up to `idle` for a request to begin (false: none came, or `stopping`
  // became true), then reads its head into the buffer.
  bool awaitRequest(std::chrono::milliseconds idle, const std::function<bool()>& stopping);
  Head readHead(const HeadLimits& limits);
  // The head just read, without its final blank line, parsed as httplib does.
  const httplib::Headers& headers() const { return headers_; }
  // True when the request's declared body was not read to its end: the bytes
  // left on the connection are not a next request.
  bool bodyLeftUnread() const;
  // The Content-Length of the request just read (0 when absent or unreadable).
  std::size_t declaredBody() const { return declaredBody_; }

  // Writes a complete answer of our own, with "Connection: close".
  void answerAndClose(int status, const char* reason, const std::string& body);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

 private:
  std::size_t buffered() const { return buffer_.size() - consumed_; }
  ssize_t receive(std::chrono::milliseconds timeout);

  socket_t sock_;
  std::chrono::milliseconds readTimeout_;
  std::chrono::milliseconds writeTimeout_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  httplib::Headers headers_;
  std::size_t headEnd_ = 0;       // total bytes handed out when the head ends
  std::size_t handedOut_ = 0;     // bytes handed to httplib on this connection
  std::size_t declaredBody_ = 0;  // Content-Length of the current request
};

}  // namespace kelvo::server
