#pragma once
// One client's notification session: the WebSocket, the Engine.IO handshake,
// answering pings, noticing a client that went quiet, and a bounded queue of
// packets to write. Everything that touches the socket runs on the session's
// strand; `send`, `close` and `disconnect` may be called from any thread.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace kelvo::service::notify {

struct SessionSettings {
  std::chrono::milliseconds pingInterval;
  std::chrono::milliseconds pingTimeout;
  std::size_t queueLimit;        // packets waiting to be written before the client counts as stuck
  std::size_t maxIncomingBytes;  // the largest message a client may send
  std::chrono::seconds handshakeTimeout;  // opening and closing handshakes
  // 0: as long as the client answers. Otherwise the session is ended with
  // Socket.IO's "disconnect" this long after the handshake: a client told so
  // does not reconnect on its own, so it does not hammer the service.
  std::chrono::milliseconds lifetime{0};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Packet = std::shared_ptr<const std::string>;

  // The session stays on `stream`'s executor, behind a strand unless that
  // executor is one already. `onGone` runs once when the session has ended,
  // whatever ended it.
  Connection(boost::beast::tcp_stream stream, const SessionSettings& settings, std::function<void()> onGone);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Completes the WebSocket handshake for `request` and starts the session.
  void start(boost::beast::http::request<boost::beast::http::string_body> request);

  // Queues a packet. A client whose queue is full is cut off (it stopped
  // reading); its page reconnects and asks again.
  void send(Packet packet);

  // Ends the session with a WebSocket close handshake (bounded by the handshake time-out).
  void close();
  // Ends the session at once, without waiting for the client.
  void cutOff();
  // Tells the client it was disconnected by the service (it does not come
  // back on its own), then closes.
  void disconnect();

  // Held as long as the session: its place in the server's connection counts.
  void hold(std::shared_ptr<void> place) { place_ = std::move(place); }

 private:
  void onAccepted(boost::beast::error_code error);
  void readNext();
  void onRead(boost::beast::error_code error);
  void handleText(std::string_view text);
  void enqueue(Packet packet);
  void writeNext();
  void watchLiveness();
  void closeOnStrand();
  void abort();
  void end();

  const boost::asio::any_io_executor strand_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> socket_;
  boost::asio::steady_timer livenessTimer_;
  boost::asio::steady_timer lifetimeTimer_;
  std::shared_ptr<void> place_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  boost::beast::flat_buffer incoming_;
  const SessionSettings settings_;
  std::function<void()> onGone_;

  std::chrono::steady_clock::time_point lastHeard_;
  bool open_ = false;     // strand only: the handshake completed
  bool ended_ = false;    // strand only
  bool closing_ = false;  // strand only: a close handshake was started
  bool closeWhenWritten_ = false;  // queue lock: close once the queue is written

  std::mutex queueMutex_;
  std::deque<Packet> queue_;  // front: being written
  bool writing_ = false;
  bool refusing_ = false;  // no more packets: ending, or cut off
};

}  // namespace kelvo::service::notify
