#pragma once
// The service's HTTP listener: Boost.Beast sessions on a small I/O thread pool;
// route handlers run on a separate worker pool so a long operation (a parse)
// never holds up other connections.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/http/access.h"
#include "service/http/message.h"

namespace kelvo::service::http {

struct ServerLimits {
  std::size_t bodyBytes = 1024 * 1024;
  std::uint32_t headerBytes = 16 * 1024;
  // Time for a whole request to arrive, counted from the first wait: a slow or
  // idle client is dropped after it.
  std::chrono::seconds requestTime{30};
  std::chrono::seconds writeTime{60};
  int ioThreads = 2;
  int workerThreads = 8;    // for quick operations (answered from the store)
  int waitingThreads = 32;  // for operations that wait on another program or host
  int fetchThreads = 8;     // for covers and subtitles, which anyone may ask for
  int passwordThreads = 2;  // for sign-in, sign-up and reset (a password hash each)
  // Requests waiting for a thread of each pool beyond those running; past it
  // the answer is 503 at once (0: no bound).
  std::size_t queueLimit = 64;
  // The same for the password pool: hashes are slow, so its queue is short.
  std::size_t passwordQueueLimit = 16;
  // Open connections, notification sockets included: in all and from one
  // client address (0: no bound). Past either a new connection is closed at once.
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerAddress = 256;
  // After the system refused a connection for want of descriptors, accepting
  // pauses this long so the threads do not spin on a queue they cannot empty.
  std::chrono::milliseconds acceptPause{100};
};

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Takes over a WebSocket upgrade request and its connection.
// `place` is the connection's place in the server's counts: hold it as long as
// the connection is open. Called on a worker thread, not an I/O thread, so it
// may look the token up in the store.
using UpgradeHandler =
    std::function<void(boost::beast::tcp_stream stream, RawRequest request, std::shared_ptr<void> place)>;
// Upgrades whose path starts with this go to the upgrade handler.
inline constexpr std::string_view kUpgradePathPrefix = "/socket.go";

// What the server hands its requests to.
struct Handlers {
  std::function<Response(const Request&)> answer;
  // Which requests wait (see Pace); unset, none do.
  std::function<Pace(std::string_view method, std::string_view path)> paceOf;
  // Unset, an upgrade is answered 404.
  UpgradeHandler upgrade;
};

class Server {
 public:
  explicit Server(std::shared_ptr<AccessRules> access, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket, so the port is known before anything is
  // served; connections wait in its backlog until `serve`. Returns "" or why
  // it could not bind.
  std::string bind(const std::string& address, int port);
  // Starts answering on the bound socket; once only.
  void serve(Handlers handlers);
  int port() const;
  // Open connections (notification sockets included), in all and from one address.
  std::size_t openConnections() const;
  std::size_t openConnections(const std::string& address) const;
  // The I/O threads every connection shares, for what serves connections the
  // server handed over (the notification sockets): nothing there may wait.
  boost::asio::any_io_executor ioExecutor() const;
  // The quick pool, for store lookups that no request asked for.
  boost::asio::any_io_executor quickExecutor() const;
  // Stops accepting, ends the threads. Called by the destructor.
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelvo::service::http
