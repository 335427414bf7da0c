/*
 * Runs an HTTP proxy on the loopback address, on one thread of its own, so that a tool's
 * connections reach only destinations the settings allow. Opening a route listens on a fresh port
 * and starts an accept loop; each connection then has its head read, its destination resolved,
 * judged and connected, and its bytes copied both ways by two pumps under a watchdog. Tunnel state
 * needs no lock because all these coroutines run on that one thread, while the flags that callers
 * read from other threads are atomic.
 */
#include "service/proxy/forward_proxy.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.h"
#include "service/proxy/proxy_request.h"
#include "service/texts.h"

namespace kelvo::service::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Shared by the proxy, its thread and the routes. The settings are filled in before the thread
// starts and only read afterwards.
struct ForwardProxy::State {
  ProxySettings settings;
  // Dropped once the thread has ended, taking the coroutines still waiting with it.
  std::unique_ptr<asio::io_context> ioOwner = std::make_unique<asio::io_context>();
  asio::io_context& io = *ioOwner;
  // Keeps `run()` from returning while no route is open and nothing is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<bool> serving{false};
};

namespace {

using State = ForwardProxy::State;

// One connection through the proxy: the client's socket, the destination's,
// and a watchdog that closes both when the current step overruns its time.
struct Tunnel {
  explicit Tunnel(tcp::socket from) : client(std::move(from)), upstream(client.get_executor()), timer(client.get_executor()) {}
  tcp::socket client;
  tcp::socket upstream;
  asio::steady_timer timer;
  Clock::time_point deadline;
  // Directions still being copied; the pump that brings this to 0 closes the tunnel.
  int pumps = 0;
  bool done = false;

  void allow(std::chrono::seconds time) { deadline = Clock::now() + time; }
  // May be called repeatedly; the first call does the work. Closing the sockets makes reads and
  // writes pending on them end with an error, and cancelling the timer wakes the watchdog, so the
  // coroutines holding the tunnel can end.
  void finish() {
    if (done) return;
    done = true;
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
    timer.cancel();
  }
};

// A later deadline does not rearm the timer: the wait ends at the old one, finds time left and
// sleeps again. With a deadline at 10 s moved to 38 s by data, it wakes at 10, sees 10 < 38 and
// waits until 38.
awaitable<void> watch(std::shared_ptr<Tunnel> tunnel) {
  while (!tunnel->done) {
    tunnel->timer.expires_at(tunnel->deadline);
    boost::system::error_code ec;
    co_await tunnel->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (tunnel->done) co_return;
    if (Clock::now() >= tunnel->deadline) tunnel->finish();
  }
}

// Sends a whole plain-text reply and ends the sending side. The length counts the added newline:
// "The destination is not allowed." has 31 characters, so 32 is announced. Write errors are
// ignored, as callers finish the tunnel next anyway.
awaitable<void> answer(Tunnel& tunnel, std::string_view status, std::string_view text) {
  const std::string reply = "HTTP/1.1 " + std::string(status) +
                            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + std::string(text) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(tunnel.client, asio::buffer(reply), asio::redirect_error(use_awaitable, ec));
  tunnel.client.shutdown(tcp::socket::shutdown_send, ec);
}

// Copies one direction until it ends; an orderly end is passed on as one.
awaitable<void> pump(std::shared_ptr<Tunnel> tunnel, bool fromClient, std::chrono::seconds idle) {
  tcp::socket& from = fromClient ? tunnel->client : tunnel->upstream;
  tcp::socket& to = fromClient ? tunnel->upstream : tunnel->client;
  std::array<char, 16 * 1024> buffer{};
  boost::system::error_code ec;
  while (!tunnel->done) {
    const std::size_t read = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    tunnel->allow(idle);
    co_await asio::async_write(to, asio::buffer(buffer.data(), read), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  // A client that stops sending may still be owed the response, so an orderly end closes only the
  // sending side of the other socket: `pumps` goes from 2 to 1 and the opposite direction runs on.
  // Any other error ends both directions at once.
  if (ec == asio::error::eof) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    tunnel->finish();
  }
  if (--tunnel->pumps == 0) tunnel->finish();
}

struct RouteState {
  std::shared_ptr<State> proxy;
  tcp::acceptor acceptor;
  // Set on the proxy's thread, read by the route's owner; once true it stays true for the life of
  // the route.
  std::atomic<bool> refused{false};
  RouteState(std::shared_ptr<State> p, tcp::acceptor a) : proxy(std::move(p)), acceptor(std::move(a)) {}
};

awaitable<void> serve(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<RouteState> route) {
  const ProxySettings& settings = route->proxy->settings;
  tunnel->allow(settings.headTime);
  // Started after the first `allow`: a deadline still at its default value lies in the past, and
  // the watchdog would close the tunnel immediately.
  asio::co_spawn(tunnel->client.get_executor(), watch(tunnel), asio::detached);

  std::string received;
  boost::system::error_code ec;
  // The read may take in more than the head. `headLength` counts up to and including the blank
  // line, and what follows stays in `received` to be forwarded later. `not_found` means the size
  // limit was reached without a blank line.
  const std::size_t headLength = co_await asio::async_read_until(
      tunnel->client, asio::dynamic_buffer(received, settings.headBytes), "\r\n\r\n",
      asio::redirect_error(use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::not_found) co_await answer(*tunnel, "431 Request Header Fields Too Large", "The request head is too large.");
    co_return tunnel->finish();
  }
  const std::optional<ProxyRequest> request = readProxyRequest(std::string_view(received).substr(0, headLength));
  if (!request) {
    co_await answer(*tunnel, "400 Bad Request", "This proxy serves only CONNECT and absolute http addresses.");
    co_return tunnel->finish();
  }

  tunnel->allow(settings.connectTime);
  tcp::resolver resolver(tunnel->client.get_executor());
  const auto endpoints = co_await resolver.async_resolve(request->host, request->port, asio::redirect_error(use_awaitable, ec));
  if (ec || endpoints.empty()) {
    co_await answer(*tunnel, "502 Bad Gateway", "The destination's name could not be resolved.");
    co_return tunnel->finish();
  }
  // Every address the name has must pass: the connection is made only to
  // addresses judged here, so the name cannot change its answer in between.
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    // With no `allowed` function set, every destination is refused. A name with one permitted and
    // one forbidden address is refused as a whole.
    if (!settings.allowed || !settings.allowed(*endpoint.data(), static_cast<socklen_t>(endpoint.size()))) {
      route->refused = true;
      log::write(log::Level::warning, "proxy: refused a tool's connection to " + request->host + " (" +
                                          endpoint.address().to_string() + ")");
      co_await answer(*tunnel, "403 Forbidden", "The destination is not allowed.");
      co_return tunnel->finish();
    }
  }
  co_await asio::async_connect(tunnel->upstream, endpoints, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    co_await answer(*tunnel, "502 Bad Gateway", "The destination could not be reached.");
    co_return tunnel->finish();
  }

  tunnel->allow(settings.idleTime);
  std::string first;
  // Success is announced only once the destination is connected, so earlier failures could still
  // be answered with an error status. A plain http request gets no such line; its head from the
  // parsed request goes to the destination instead.
  if (request->tunnel) {
    constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(tunnel->client, asio::buffer(established), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return tunnel->finish();
  } else {
    first = request->head;
  }
  first.append(received, headLength);  // what the client sent after the head
  if (!first.empty()) {
    co_await asio::async_write(tunnel->upstream, asio::buffer(first), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return tunnel->finish();
  }
  // Set before either pump starts, since each one counts itself out when it ends.
  tunnel->pumps = 2;
  asio::co_spawn(tunnel->client.get_executor(), pump(tunnel, false, settings.idleTime), asio::detached);
  co_await pump(tunnel, true, settings.idleTime);
}

awaitable<void> acceptLoop(std::shared_ptr<RouteState> route) {
  while (route->acceptor.is_open()) {
    boost::system::error_code ec;
    tcp::socket client = co_await route->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    // Closing the acceptor is how a route ends this loop. Connections already accepted continue,
    // as each holds the route state itself.
    if (ec == asio::error::operation_aborted || !route->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: wait a moment rather than spin.
      asio::steady_timer pause(route->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    asio::co_spawn(route->acceptor.get_executor(), serve(std::make_shared<Tunnel>(std::move(client)), route),
                   asio::detached);
  }
}

class OpenRoute final : public Route {
 public:
  explicit OpenRoute(std::shared_ptr<RouteState> state)
      : state_(std::move(state)), url_("http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port())) {}
  // The acceptor belongs to the proxy's thread, so the close is posted there; the captured pointer
  // keeps the state alive until it runs.
  ~OpenRoute() override {
    asio::post(state_->proxy->io, [state = state_] {
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
    });
  }
  std::string url() const override { return url_; }
  bool refusedDestination() const override { return state_->refused; }

 private:
  std::shared_ptr<RouteState> state_;
  std::string url_;
};

}  // namespace

ForwardProxy::ForwardProxy(ProxySettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->work.emplace(state_->io.get_executor());
  // Set before the thread starts, so that it cannot overwrite the `false` the thread stores when
  // it ends.
  state_->serving = true;
  state_->thread = std::thread([state = state_] {
    try {
      state->io.run();
    } catch (const std::exception& error) {
      log::error(std::string("proxy: stopped: ") + error.what());
    }
    state->serving = false;
  });
}

// Open tunnels are cut off, not drained. The thread must be joined before the context is
// destroyed, because `run()` uses it. Destroying it also breaks a cycle: waiting coroutines hold
// route states, which hold this state, which owns the context.
ForwardProxy::~ForwardProxy() {
  state_->serving = false;
  state_->work.reset();
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->ioOwner.reset();
}

Result<std::unique_ptr<Route>> ForwardProxy::openRoute() {
  if (!state_->serving) {
    log::error("proxy: no route for a tool: the proxy is not running");
    return refuse(texts::noWayOut);
  }
  boost::system::error_code ec;
  tcp::acceptor acceptor(state_->io);
  // Port 0 lets the system pick a free port, which the route then reads back for its URL.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::error("proxy: no route for a tool: cannot listen: " + ec.message());
    return refuse(texts::noWayOut);
  }
  auto route = std::make_shared<RouteState>(state_, std::move(acceptor));
  // The socket is already listening here, so a tool may connect as soon as it has the URL, even
  // before the loop first runs.
  asio::co_spawn(state_->io, acceptLoop(route), asio::detached);
  return std::unique_ptr<Route>(std::make_unique<OpenRoute>(route));
}

}  // namespace kelvo::service::proxy
