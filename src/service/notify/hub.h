#pragma once
// The notification hub: takes over WebSocket upgrades on "/socket.go", binds
// each connection to the customer its sign-in token names, and hands a frame
// only to the connections of the customer whose job it concerns. A connection
// without a valid token is sent nothing, and after a grace period it is told
// it was disconnected, which the page's client obeys without reconnecting; so
// is a connection whose token was revoked or ran out, found when the tokens
// are checked again (regularly, and at once when a customer's are revoked).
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

#include "service/ids.h"

namespace kelvo::service::notify {

// Maps a sign-in token to its customer; nothing for an unknown or expired token.
using TokenResolver = std::function<std::optional<CustomerId>(const std::string& token)>;

struct HubOptions {
  std::chrono::milliseconds pingInterval{25000};
  std::chrono::milliseconds pingTimeout{20000};
  std::size_t queueLimit = 256;          // frames waiting for one client before it is cut off
  std::size_t maxIncomingBytes = 16384;  // clients only send pings and namespace joins
  std::chrono::seconds handshakeTimeout{10};
  std::chrono::milliseconds anonymousGrace{60000};      // a connection without a valid token lasts this long
  std::chrono::milliseconds tokenRecheck{30 * 60 * 1000};  // every open connection's token is checked this often
};

// The event name under which frames travel.
inline constexpr const char* kFrameEvent = "/inform";

class Hub {
 public:
  // The connections go on on the executors of the streams they were accepted
  // on. `io` runs the regular token check's timer, `lookups` its lookups,
  // which may wait on the store.
  Hub(boost::asio::any_io_executor io, boost::asio::any_io_executor lookups, TokenResolver resolveToken,
      HubOptions options = {});
  // Both on `context`.
  Hub(boost::asio::io_context& context, TokenResolver resolveToken, HubOptions options = {});
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();  // stops

  // Takes over an upgrade request whose target starts with "/socket.go"; the
  // query carries "EIO=3", "transport=websocket" and the customer's "token".
  // A request that is not such an upgrade is answered 400 and closed.
  // `place` is held as long as the connection is open. The token is looked up
  // on the calling thread, which may wait for it; then the connection goes on
  // on its stream's executor.
  void accept(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> request,
              std::shared_ptr<void> place = nullptr);

  // Sends `frameJson` once to every connection of `customer`, as the text
  // argument of the "/inform" event. Never waits for a client; safe from any
  // thread. Returns the number of connections it was queued for.
  std::size_t publish(CustomerId customer, const std::string& frameJson);

  // Looks the tokens of the customer's connections up again and disconnects
  // those that no longer name the customer; the number disconnected. The
  // lookups run on the calling thread.
  std::size_t recheck(CustomerId customer);
  // The same for every connection bound to a customer.
  std::size_t recheckAll();

  // Closes every connection and refuses new ones (503).
  void stop();
  // Stops, then waits up to `grace` for the clients to answer the close, cuts
  // off those that did not, and waits as long again for them to be gone. Not
  // from a thread that runs the connections.
  void stopWithin(std::chrono::milliseconds grace);

  // Open sessions: all of them, or those bound to `customer`.
  std::size_t connectionCount() const;
  std::size_t connectionCount(CustomerId customer) const;

 private:
  struct Registry;  // shared with the sessions, which unregister themselves

  TokenResolver resolveToken_;
  HubOptions options_;
  std::shared_ptr<Registry> registry_;
  struct Rechecker;
  std::shared_ptr<Rechecker> rechecker_;
};

}  // namespace kelvo::service::notify
