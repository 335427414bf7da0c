#pragma once
// The notification hub: takes over WebSocket upgrades on "/socket.go", binds
// each connection to the customer its sign-in token names, and hands a frame
// only to the connections of the customer whose job it concerns. Connections
// without a valid token stay open and answered but are sent nothing, so the
// page's reconnection loop has no reason to hammer the service.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/envelope.h"

namespace kelvo::service::notify {

// Maps a sign-in token to its customer; nothing for an unknown or expired token.
using TokenResolver = std::function<std::optional<CustomerId>(const std::string& token)>;

struct HubOptions {
  std::chrono::milliseconds pingInterval{25000};
  std::chrono::milliseconds pingTimeout{20000};
  std::size_t queueLimit = 256;          // frames waiting for one client before it is cut off
  std::size_t maxIncomingBytes = 16384;  // clients only send pings and namespace joins
  std::chrono::seconds handshakeTimeout{10};
};

// The event name under which frames travel.
inline constexpr const char* kFrameEvent = "/inform";

class Hub {
 public:
  Hub(boost::asio::any_io_executor executor, TokenResolver resolveToken, HubOptions options = {});
  Hub(boost::asio::io_context& context, TokenResolver resolveToken, HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();  // stops

  // Takes over an upgrade request whose target starts with "/socket.go"; the
  // query carries "EIO=3", "transport=websocket" and the customer's "token".
  // A request that is not such an upgrade is answered 400 and closed.
  void accept(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request);

  // Sends `frameJson` once to every connection of `customer`, as the text
  // argument of the "/inform" event. Never waits for a client; safe from any
  // thread. Returns the number of connections it was queued for.
  std::size_t publish(CustomerId customer, const std::string& frameJson);

  // Closes every connection and refuses new ones (503).
  void stop();

  // Open sessions: all of them, or those bound to `customer`.
  std::size_t connectionCount() const;
  std::size_t connectionCount(CustomerId customer) const;

 private:
  struct Registry;  // shared with the sessions, which unregister themselves

  boost::asio::any_io_executor executor_;
  TokenResolver resolveToken_;
  HubOptions options_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace kelvo::service::notify
