#include "service/notify/connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

#include "log/log.h"
#include "service/notify/packet.h"
#include "service/notify/session_id.h"

namespace kelvo::service::notify {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The server's connections come on strands of their own; any other executor
// (one that several threads run) gets one here.
asio::any_io_executor serialised(const asio::any_io_executor& executor) {
  // target() answers only for exactly this strand type; any other executor, even another kind of
  // strand, is wrapped once more.
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return executor;
  return asio::make_strand(executor);
}

}  // namespace

// Members are built in declaration order: strand_ reads the stream's executor before socket_ takes
// the stream, and the timers need strand_.
Connection::Connection(beast::tcp_stream stream, const SessionSettings& settings, std::function<void()> onGone)
    : strand_(serialised(stream.get_executor())),
      socket_(std::move(stream)),
      livenessTimer_(strand_),
      lifetimeTimer_(strand_),
      settings_(settings),
      onGone_(std::move(onGone)) {}

void Connection::start(beast::http::request<beast::http::string_body> request) {
  request_ = std::move(request);
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Frames are small and each is news: sent at once, not held back until
    // the one before is acknowledged.
    beast::error_code ignored;
    beast::get_lowest_layer(self->socket_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    // The WebSocket keeps its own handshake limits; liveness is the session's
    // own ping rule, not a socket idle time.
    self->socket_.set_option(websocket::stream_base::timeout{self->settings_.handshakeTimeout,
                                                             websocket::stream_base::none(), false});
    self->socket_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(beast::http::field::server, "kelvo-service"); }));
    self->socket_.read_message_max(self->settings_.maxIncomingBytes);
    auto accepted = [self](beast::error_code error) { self->onAccepted(error); };
    self->socket_.async_accept(self->request_, asio::bind_executor(self->strand_, std::move(accepted)));
  });
}

void Connection::onAccepted(beast::error_code error) {
  // The upgrade request served only the handshake; its headers and body need not stay for the
  // whole session.
  request_ = {};
  if (error) {
    end();
    return;
  }
  // Must come before writeNext, which writes nothing while open_ is false.
  open_ = true;
  bool startWriting = false;
  {
    // The handshake goes ahead of any frame published while the upgrade was under way.
    const std::lock_guard lock(queueMutex_);
    // Pushed in reverse: a queue of [A] becomes [joined, A], then [open, joined, A].
    queue_.push_front(std::make_shared<const std::string>(kNamespaceJoined));
    queue_.push_front(
        std::make_shared<const std::string>(openPacket(newSessionId(), settings_.pingInterval, settings_.pingTimeout)));
    // If writing_ is already set, a writeNext posted by enqueue is still to run and will find
    // these packets; a second chain would put two writes on the socket at once.
    startWriting = !writing_;
    writing_ = true;
  }
  if (startWriting) writeNext();
  // Set before the first watchLiveness, which counts its deadline from this time.
  lastHeard_ = std::chrono::steady_clock::now();
  watchLiveness();
  if (settings_.lifetime.count() > 0) {
    lifetimeTimer_.expires_after(settings_.lifetime);
    lifetimeTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error && !self->ended_) self->disconnect();
    });
  }
  readNext();
}

void Connection::readNext() {
  auto read = [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); };
  socket_.async_read(incoming_, asio::bind_executor(strand_, std::move(read)));
}

void Connection::onRead(beast::error_code error) {
  if (error) {
    end();
    return;
  }
  // Any complete message counts as a sign of life, not only a ping.
  lastHeard_ = std::chrono::steady_clock::now();
  if (socket_.got_text()) {
    // The view points into incoming_, so handleText has to be done with it before the consume
    // below.
    const auto data = incoming_.cdata();
    handleText(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  incoming_.consume(incoming_.size());
  // Reading goes on while closing_ is set, because this loop is what notices the end of the close
  // handshake.
  if (!ended_) readNext();
}

void Connection::handleText(std::string_view text) {
  using Kind = ClientPacket::Kind;
  const ClientPacket packet = parseClientPacket(text);
  switch (packet.kind) {
    case Kind::ping: enqueue(std::make_shared<const std::string>(pongPacket(packet.payload))); break;
    case Kind::close: closeOnStrand(); break;
    case Kind::joinNamespace:
      // "/" was joined with the handshake; any other namespace does not exist here.
      if (packet.payload != "/") enqueue(std::make_shared<const std::string>(namespaceRefusedPacket(packet.payload)));
      break;
    case Kind::leaveNamespace:
      if (packet.payload == "/") closeOnStrand();  // the client left the only namespace it had
      break;
    // These get no answer, and even a malformed packet does not end the session.
    case Kind::pong:
    case Kind::upgrade:
    case Kind::noop:
    case Kind::otherMessage:
    case Kind::malformed: break;
  }
}

void Connection::send(Packet packet) { enqueue(std::move(packet)); }

// writing_ goes from false to true for one caller, who then starts the write chain; others only
// add to the queue. With a queueLimit of 2 and two packets held, the third sets refusing_ and cuts
// the client off, and later calls return early, so this is logged once.
void Connection::enqueue(Packet packet) {
  bool startWriting = false;
  bool stuck = false;
  {
    const std::lock_guard lock(queueMutex_);
    if (refusing_) return;
    if (queue_.size() >= settings_.queueLimit) {
      refusing_ = true;
      stuck = true;
    } else {
      queue_.push_back(std::move(packet));
      startWriting = !writing_;
      writing_ = writing_ || startWriting;
    }
  }
  if (stuck) {
    log::write(log::Level::warning, "notify: a client stopped reading its frames; cutting it off");
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
  } else if (startWriting) {
    asio::post(strand_, [self = shared_from_this()] { self->writeNext(); });
  }
}

// Writes the front packet, and the completion handler removes it and calls this again until the
// queue is empty. Whoever starts the chain must have set writing_ first. The packet being written
// stays in the queue and counts towards queueLimit.
void Connection::writeNext() {
  Packet next;
  {
    const std::lock_guard lock(queueMutex_);
    // Packets queued before the handshake completed wait for it; onAccepted
    // queues the open packet, which starts the writing again.
    if (queue_.empty() || ended_ || closing_ || !open_) {
      // Cleared under the lock enqueue takes, so a packet added just afterwards starts a new chain
      // instead of being left lying.
      writing_ = false;
      if (queue_.empty() && closeWhenWritten_ && open_ && !ended_ && !closing_) {
        asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
      }
      return;
    }
    next = queue_.front();
  }
  socket_.text(true);
  // The handler holds `next` so that its bytes outlive the write even if end() clears the queue
  // meanwhile, which is also why the queue may be empty below.
  auto written = [self = shared_from_this(), next](beast::error_code error, std::size_t) {
    {
      const std::lock_guard lock(self->queueMutex_);
      if (!self->queue_.empty()) self->queue_.pop_front();
    }
    if (error) {
      {
        const std::lock_guard lock(self->queueMutex_);
        self->writing_ = false;
      }
      self->abort();
      return;
    }
    self->writeNext();
  };
  socket_.async_write(asio::buffer(*next), asio::bind_executor(strand_, std::move(written)));
}

void Connection::watchLiveness() {
  // A client pings every interval and a silent one has the time-out on top of
  // that to be heard again; then it has vanished (a closed lid, a lost network).
  const auto limit = settings_.pingInterval + settings_.pingTimeout;
  // The timer is not moved with each message. With a limit of 30 s and a message at 20 s, it wakes
  // at 30 s, sees 10 s of silence and is set for 50 s.
  livenessTimer_.expires_at(lastHeard_ + limit);
  livenessTimer_.async_wait([self = shared_from_this(), limit](beast::error_code error) {
    if (error || self->ended_) return;
    if (std::chrono::steady_clock::now() - self->lastHeard_ >= limit) {
      self->abort();
      return;
    }
    self->watchLiveness();
  });
}

void Connection::close() {
  asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

void Connection::cutOff() {
  asio::post(strand_, [self = shared_from_this()] { self->abort(); });
}

void Connection::disconnect() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->ended_ || self->closing_) return;
    // Before the handshake there is no WebSocket to carry a goodbye.
    if (!self->open_) return self->abort();
    bool startWriting = false;
    {
      const std::lock_guard lock(self->queueMutex_);
      if (self->closeWhenWritten_) return;
      self->closeWhenWritten_ = true;
      self->refusing_ = true;  // nothing after the goodbye
      // Goes behind the packets already waiting, whatever queueLimit says; writeNext closes once
      // all are written.
      self->queue_.push_back(std::make_shared<const std::string>(kDisconnected));
      startWriting = !self->writing_;
      self->writing_ = true;
    }
    if (startWriting) self->writeNext();
  });
}

void Connection::closeOnStrand() {
  if (ended_ || closing_) return;
  {
    const std::lock_guard lock(queueMutex_);
    refusing_ = true;
  }
  if (!open_) {
    abort();
    return;
  }
  // Stops writeNext from here on: unlike disconnect(), this leaves waiting packets unwritten.
  closing_ = true;
  // The read loop sees the close complete (or time out) and ends the session.
  auto closed = [self = shared_from_this()](beast::error_code error) {
    if (error) self->abort();
  };
  socket_.async_close(websocket::close_code::going_away, asio::bind_executor(strand_, std::move(closed)));
}

void Connection::abort() {
  if (ended_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(socket_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(socket_).close();  // pending reads and writes complete with an error
  end();
}

void Connection::end() {
  if (ended_) return;
  // Set first, so the handlers of cancelled operations, which arrive later, find the session over
  // and do nothing more.
  ended_ = true;
  {
    const std::lock_guard lock(queueMutex_);
    refusing_ = true;
    queue_.clear();
  }
  livenessTimer_.cancel();
  lifetimeTimer_.cancel();
  // Given back now rather than in the destructor, which waits for the last pending handler.
  place_.reset();
  if (beast::get_lowest_layer(socket_).socket().is_open()) beast::get_lowest_layer(socket_).close();
  // Taken out of the member before the call, so it cannot run twice and what it captured is
  // released.
  if (onGone_) std::exchange(onGone_, nullptr)();
}

}  // namespace kelvo::service::notify
