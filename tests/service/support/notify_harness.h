#pragma once
// What the notification tests share: a small Beast acceptor on 127.0.0.1 that
// hands every upgrade to a real Hub, and a Node program that drives the
// page's own socket.io-client against it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "process/process.h"
#include "service/notify/hub.h"

namespace kelvo::testing {

// Accepts connections, reads one request each and gives it to the hub, the
// way the service's HTTP layer will.
class NotifyServer {
 public:
  NotifyServer(service::notify::TokenResolver resolver, service::notify::HubOptions options);
  NotifyServer(const NotifyServer&) = delete;
  NotifyServer& operator=(const NotifyServer&) = delete;
  ~NotifyServer();

  service::notify::Hub& hub() { return *hub_; }
  unsigned short port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits (polling, with a generous guard against a hang) until the hub holds `count` sessions.
  bool waitForConnectionCount(std::size_t count) const;

 private:
  void acceptNext();

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<service::notify::Hub> hub_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

// The page's notification connections opened by tests/service/support/page_sockets.mjs
// as the plan says (see there), its output read line by line.
class NodeClients {
 public:
  // `script`: a program in tests/service/support/ reading the plan.
  explicit NodeClients(const nlohmann::json& plan, const std::string& script = "page_sockets.mjs");
  NodeClients(const NodeClients&) = delete;
  NodeClients& operator=(const NodeClients&) = delete;
  ~NodeClients();

  // The next JSON line; nothing when the program ended (or a generous guard passed).
  std::optional<nlohmann::json> nextLine();
  void kill();
  // What the program wrote on its error output, for failure messages.
  std::string errors();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<process::ChildProcess> child_;
  std::thread reader_;
  std::thread errorReader_;
};

}  // namespace kelvo::testing
