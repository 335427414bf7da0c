#pragma once
// A real HTTP server on 127.0.0.1 for tests, listening on a free port and
// stopped when it goes out of scope.
#include <httplib.h>

#include <string>
#include <thread>

#include "server/bind_loopback.h"

namespace kelvo::testing {

class LocalServer {
 public:
  LocalServer() { port_ = kelvo::server::bindLoopback(server_, 0); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() { stop(); }

  httplib::Server& routes() { return server_; }

  // Call after the routes are set; the socket already listens, so requests
  // made right away wait in the backlog instead of failing.
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and the loop would
    // never end, so wait until it runs.
    while (!server_.is_running()) std::this_thread::yield();
  }

  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace kelvo::testing
