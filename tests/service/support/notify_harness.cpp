/*
 * Runs a real hub behind a loopback acceptor on two threads, and a Node child process whose output
 * a test reads as JSON. Each accepted socket has one HTTP request read from it, then stream and
 * request move into the hub. On the Node side one thread queues output lines and another collects
 * error text, both in a state guarded by one mutex, and nextLine() takes the lines in order. Both
 * destructors end the work first and join their threads after.
 */
#include "service/support/notify_harness.h"

#include <signal.h>

#include <stdexcept>

#include "process/line_reader.h"

namespace kelvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// A hang shows as a failure after this long instead of blocking the run; no
// test depends on anything finishing sooner.
constexpr auto kHangGuard = 120s;

NotifyServer::NotifyServer(service::notify::TokenResolver resolver, service::notify::HubOptions options)
    : work_(context_.get_executor()), acceptor_(context_) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Port 0 above lets the system choose a free port, so the real number is known only after the
  // bind.
  port_ = acceptor_.local_endpoint().port();
  hub_ = std::make_unique<service::notify::Hub>(context_, std::move(resolver), options);
  acceptNext();
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

NotifyServer::~NotifyServer() {
  hub_->stop();
  // Closing the acceptor completes the pending accept with an error, which ends the acceptNext()
  // chain.
  asio::post(context_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  // While the guard is held run() never returns, and the joins below would block.
  work_.reset();
  // Sessions end within the close handshake limit; then run() returns.
  for (auto& thread : threads_) thread.join();
  hub_.reset();
}

void NotifyServer::acceptNext() {
  // Plain executor, no strand: the hub must not rely on the caller's stream being on one.
  acceptor_.async_accept(context_, [this](beast::error_code error, asio::ip::tcp::socket socket) {
    if (error) return;  // closed
    // async_read keeps references to all three, so the handler's shared pointer holds them alive
    // until the read ends.
    struct Pending {
      beast::tcp_stream stream;
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
    };
    auto pending = std::make_shared<Pending>(Pending{beast::tcp_stream(std::move(socket)), {}, {}});
    pending->stream.expires_after(30s);
    http::async_read(pending->stream, pending->buffer, pending->request,
                     [this, pending](beast::error_code readError, std::size_t) {
                       if (readError) return;
                       // The 30 s limit covers only the request; left set, it would follow the
                       // stream into the hub.
                       pending->stream.expires_never();
                       hub_->accept(std::move(pending->stream), std::move(pending->request));
                     });
    acceptNext();
  });
}

// Needs an exact match: with 3 sessions and a `count` of 2 it keeps polling until one leaves or
// the guard passes.
bool NotifyServer::waitForConnectionCount(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (hub_->connectionCount() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct NodeClients::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool ended = false;
  std::string errors;
};

NodeClients::NodeClients(const nlohmann::json& plan, const std::string& script) : state_(std::make_shared<State>()) {
  process::Command command;
  command.program = "node";
  command.args = {std::string(KELVO_SOURCE_DIR "/tests/service/support/") + script, plan.dump()};
  command.searchPath = true;
  process::StartError error{process::StartStage::spawn, ""};
  child_ = process::ChildProcess::start(command, error);
  if (!child_) throw std::runtime_error("cannot start node: " + error.message);
  reader_ = std::thread([state = state_, pipe = child_->takeStdout()]() mutable {
    process::LineReader reader(std::move(pipe), "node: ", "node output: ", [&state](std::string_view line) {
      const std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
      state->changed.notify_all();
    });
    reader.run();
    // Set only after run() returns, so every line is queued before the end shows.
    const std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  });
  // Drained on its own thread, since a full error pipe would block the program.
  errorReader_ = std::thread([state = state_, pipe = child_->takeStderr()]() mutable {
    process::LineReader reader(std::move(pipe), "node: ", "node errors: ", [&state](std::string_view line) {
      const std::lock_guard lock(state->mutex);
      state->errors.append(line);
    });
    reader.run();
  });
}

NodeClients::~NodeClients() {
  kill();
  if (reader_.joinable()) reader_.join();
  if (errorReader_.joinable()) errorReader_.join();
}

std::optional<nlohmann::json> NodeClients::nextLine() {
  std::unique_lock lock(state_->mutex);
  // Lines still queued after the end are handed out before the empty answer.
  const bool arrived = state_->changed.wait_for(lock, kHangGuard, [this] { return !state_->lines.empty() || state_->ended; });
  if (!arrived || state_->lines.empty()) return std::nullopt;
  std::string line = std::move(state_->lines.front());
  state_->lines.pop_front();
  lock.unlock();
  // With exceptions off, a line that is not JSON gives a discarded value, not a throw.
  return nlohmann::json::parse(line, nullptr, false);
}

void NodeClients::kill() {
  if (!child_) return;
  child_->signalGroup(SIGKILL);
  child_->wait();
  // Makes a second call, such as the destructor's, do nothing.
  child_.reset();
}

std::string NodeClients::errors() {
  const std::lock_guard lock(state_->mutex);
  return state_->errors;
}

}  // namespace kelvo::testing
