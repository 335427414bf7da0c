/*
 * Accepts connections, reads HTTP requests on a few I/O threads and has them answered on worker
 * pools. accept gives each admitted connection a Session on a strand of its own; the session reads
 * one request, checks host and origin, posts it to the pool its pace names, writes the answer back
 * on the strand, then reads the next request or closes. An upgrade leaves this loop: its stream
 * goes to the upgrade handler. Sessions, pool tasks and the accept loop work on one Shared, held
 * by shared_ptr. The order of use is bind, serve, stop.
 */
#include "service/http/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "log/log.h"
#include "service/http/connection_count.h"
#include "service/http/file_range_body.h"
#include "service/json_text.h"
#include "service/result.h"
#include "service/texts.h"

namespace kelvo::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Server::Shared {
  Handlers handlers;  // set before the threads start
  std::shared_ptr<AccessRules> access;
  ServerLimits limits;
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; stop drops it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool workers;
  asio::thread_pool waitingWorkers;
  asio::thread_pool fetchWorkers;
  asio::thread_pool passwordWorkers;
  // Requests handed to each pool and not yet begun.
  std::atomic<std::size_t> queued[4] = {0, 0, 0, 0};
  // Upgrades waiting for their token check on the quick pool, bounded apart:
  // a crowd of sockets opening at once is turned away without turning away
  // the page's own requests.
  std::atomic<std::size_t> upgradesQueued = 0;
  std::shared_ptr<ConnectionCount> connections;
  // Made in bind on the acceptor's strand, so its handler never runs beside an accept handler.
  std::optional<asio::steady_timer> acceptPause;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  int port = 0;
  bool stopped = false;

  // The pools start their threads here, before bind or serve. A fetch or password limit of 0 or
  // less still gets one thread.
  Shared(std::shared_ptr<AccessRules> a, ServerLimits l)
      : access(std::move(a)), limits(l),
        workers(static_cast<std::size_t>(l.workerThreads)),
        waitingWorkers(static_cast<std::size_t>(l.waitingThreads)),
        fetchWorkers(static_cast<std::size_t>(std::max(1, l.fetchThreads))),
        passwordWorkers(static_cast<std::size_t>(std::max(1, l.passwordThreads))),
        connections(std::make_shared<ConnectionCount>(l.maxConnections, l.maxConnectionsPerAddress)) {}

  asio::thread_pool& pool(Pace pace) {
    switch (pace) {
      case Pace::quick: return workers;
      case Pace::waits: return waitingWorkers;
      case Pace::fetches: return fetchWorkers;
      case Pace::passwords: return passwordWorkers;
    }
    return workers;
  }
  // The value of the pace is the index, so a new pace needs a slot in queued as well as a case in
  // pool.
  std::atomic<std::size_t>& queueOf(Pace pace) { return queued[static_cast<int>(pace)]; }

  // Counts a task into the pool's queue; false when the queue is full.
  bool enqueue(Pace pace) {
    return enter(queueOf(pace), pace == Pace::passwords ? limits.passwordQueueLimit : limits.queueLimit);
  }
  // Counts first and looks afterwards, so two callers cannot both take the last slot. With a bound
  // of 64, the caller that finds 63 gets in, and the one that finds 64 takes its own count back
  // and is refused. After true the caller owes one decrement, made when the task begins; after
  // false it owes none.
  static bool enter(std::atomic<std::size_t>& count, std::size_t bound) {
    const std::size_t before = count.fetch_add(1);
    if (bound > 0 && before >= bound) {
      --count;
      return false;
    }
    return true;
  }
};

namespace {

using RawResponse = bhttp::response<bhttp::string_body>;

// A missing header and an empty one both give "".
std::string headerText(const RawRequest& request, bhttp::field name) {
  const auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

// Every X-Forwarded-For line, joined as one list (a proxy may add its own line).
std::string xForwardedFor(const RawRequest& raw) {
  std::string joined;
  const auto [first, last] = raw.equal_range("X-Forwarded-For");
  for (auto line = first; line != last; ++line) {
    // Lines "a, b" and "c" become "a, b,c", in the order they arrived.
    if (!joined.empty()) joined += ',';
    joined += std::string(line->value());
  }
  return joined;
}

// `formError`: what of the query or the form could not be read, said in the
// language of what could.
Request toRequest(const RawRequest& raw, const std::string& peer, const AccessRules& access, std::string& formError) {
  Request request;
  request.method = std::string(raw.method_string());
  request.target = std::string(raw.target());
  const size_t question = request.target.find('?');
  // "/a?x=1" gives the path "/a" and the query "x=1". Without a '?', question is npos and substr
  // keeps the whole target.
  request.path = request.target.substr(0, question);
  std::optional<Refusal> badQuery;
  if (question != std::string::npos) {
    FormResult query = parseUrlEncoded(std::string_view(request.target).substr(question + 1));
    if (query) request.query = *std::move(query);
    else badQuery = query.refusal();
  }
  FormResult body = parseBody(headerText(raw, bhttp::field::content_type), raw.body());
  if (body) request.form = *std::move(body);
  // Comes after the query and the form are stored, because lang() is asked of the request as
  // filled so far. When both are unreadable, only the query is reported.
  if (badQuery) formError = say(texts::badQuery, request.lang(), say(*badQuery, request.lang()));
  else if (!body) formError = say(texts::badForm, request.lang(), say(body.refusal(), request.lang()));
  request.authorization = headerText(raw, bhttp::field::authorization);
  request.origin = headerText(raw, bhttp::field::origin);
  request.range = headerText(raw, bhttp::field::range);
  request.peer = peer;
  request.client = access.clientAddress(peer, xForwardedFor(raw));
  return request;
}

// Callers pass an origin that onRead has already let through. Vary keeps a cache from serving the
// answer made for one origin to another.
template <class Body>
void addCors(bhttp::response<Body>& response, const std::string& origin) {
  response.set(bhttp::field::access_control_allow_origin, origin);
  response.set(bhttp::field::vary, "Origin");
}

// One connection, one request at a time: the next read starts only after the answer is written, so
// parser_ and buffer_ need no lock. Each pending operation holds a shared_ptr to the session,
// which ends, and gives up its hold on place_, when no operation is left.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Shared> shared, std::string peer, std::shared_ptr<void> place)
      : stream_(std::move(socket)), shared_(std::move(shared)), peer_(std::move(peer)), place_(std::move(place)) {}

  // Moves from the acceptor's strand to this connection's own. It cannot be part of the
  // constructor, as shared_from_this needs an owning shared_ptr first.
  void start() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); }); }

 private:
  void read() {
    // A parser serves a single message, so each request gets a new one. buffer_ stays, since it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->body_limit(shared_->limits.bodyBytes);
    parser_->header_limit(shared_->limits.headerBytes);
    stream_.expires_after(shared_->limits.requestTime);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    // Unread, a request names no language: these are said in English.
    if (ec == bhttp::error::body_limit) return refuseAndClose(413, texts::bodyTooLarge);
    if (ec == bhttp::error::header_limit) return refuseAndClose(431, texts::headersTooLarge);
    if (ec) return close();  // end of stream, time-out, broken request
    RawRequest raw = parser_->release();
    const std::string host = headerText(raw, bhttp::field::host);
    const std::string origin = headerText(raw, bhttp::field::origin);
    if (!shared_->access->hostAllowed(host)) return refuseAndClose(421, texts::wrongHost, langOf(raw));
    // A request without an Origin header passes without asking the rules, and its answer carries
    // no CORS headers.
    const bool originOk = origin.empty() || shared_->access->originAllowed(origin);
    if (!originOk) return refuseAndClose(403, texts::originRefused, langOf(raw));

    // A view into raw, as is path below: both are good only until raw is moved into a task.
    const std::string_view target = raw.target();
    // An upgrade request for another path goes on below as an ordinary request.
    if (beast::websocket::is_upgrade(raw) && target.starts_with(kUpgradePathPrefix)) {
      if (!shared_->handlers.upgrade) return refuseAndClose(404, texts::noSuchOperation, langOf(raw));
      if (!Server::Shared::enter(shared_->upgradesQueued, shared_->limits.queueLimit)) {
        return refuseAndClose(503, texts::busy, langOf(raw));
      }
      // Lifts the deadline set in read, which would otherwise go along with the stream to its new
      // owner.
      stream_.expires_never();
      // The token is looked up in the store: not on an I/O thread, which every connection shares.
      asio::post(shared_->workers, [shared = shared_, stream = std::move(stream_), raw = std::move(raw),
                                    place = place_]() mutable {
        --shared->upgradesQueued;
        shared->handlers.upgrade(std::move(stream), std::move(raw), std::move(place));
      });
      return;
    }
    // Preflights are answered here on the I/O thread and never reach a handler or a queue. A
    // browser may reuse the answer for 600 seconds.
    if (raw.method() == bhttp::verb::options) {
      RawResponse response{bhttp::status::no_content, raw.version()};
      if (!origin.empty()) {
        addCors(response, origin);
        response.set(bhttp::field::access_control_allow_methods, "GET, POST, OPTIONS");
        response.set(bhttp::field::access_control_allow_headers, "authorization, content-type");
        response.set(bhttp::field::access_control_max_age, "600");
      }
      response.keep_alive(raw.keep_alive());
      return write(std::move(response));
    }
    // Handlers run on a worker pool, and the answer is written back on this
    // connection's strand. Those that wait on something outside have a pool of
    // their own, so a few long parses cannot hold up everyone's History.
    const std::string_view path = target.substr(0, target.find('?'));
    const Pace pace = shared_->handlers.paceOf ? shared_->handlers.paceOf(raw.method_string(), path) : Pace::quick;
    // enqueue has already taken its count back when it fails, so this branch must not decrement.
    // Unlike refuseAndClose, it leaves the connection open if the client asked for that.
    if (!shared_->enqueue(pace)) {
      // Waiting without end helps nobody: say so at once, and the page's user can try again.
      std::string formError;
      const Request request = toRequest(raw, peer_, *shared_->access, formError);
      RawResponse response{bhttp::status::service_unavailable, raw.version()};
      response.set(bhttp::field::content_type, "application/json; charset=utf-8");
      response.set(bhttp::field::cache_control, "no-store");
      response.set(bhttp::field::retry_after, "5");
      if (!origin.empty()) addCors(response, origin);
      response.body() = Envelope::refused(say(texts::busy, request.lang())).text();
      response.keep_alive(raw.keep_alive());
      return write(std::move(response));
    }
    asio::post(shared_->pool(pace), [self = shared_from_this(), raw = std::move(raw), origin, pace]() mutable {
      // Lowered before the work starts, so the bound covers waiting requests and not running ones.
      --self->shared_->queueOf(pace);
      std::string formError;
      const Request request = toRequest(raw, self->peer_, *self->shared_->access, formError);
      // A query or form that cannot be read is answered 400 without calling the handler.
      Response answer = formError.empty() ? self->shared_->handlers.answer(request)
                                          : Response::json(Envelope::refused(formError), 400);
      if (answer.file) {
        bhttp::response<FileRangeBody> response{static_cast<bhttp::status>(answer.status), raw.version()};
        self->fillHead(response, answer, origin);
        response.body() = {std::move(answer.file->fd), answer.file->offset, answer.file->length};
        response.keep_alive(raw.keep_alive());
        return self->writeOnStrand(std::move(response));
      }
      RawResponse response{static_cast<bhttp::status>(answer.status), raw.version()};
      self->fillHead(response, answer, origin);
      response.body() = std::move(answer.body);
      response.keep_alive(raw.keep_alive());
      self->writeOnStrand(std::move(response));
    });
  }

  // The order gives precedence: a handler's header replaces the defaults set above it, such as
  // no-store, and the CORS headers replace a handler's own. set keeps one value per name, so a
  // name listed twice ends with the last.
  template <class Body>
  static void fillHead(bhttp::response<Body>& response, const Response& answer, const std::string& origin) {
    response.set(bhttp::field::content_type, answer.contentType);
    response.set(bhttp::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    if (!origin.empty()) addCors(response, origin);
  }

  template <class Body>
  void writeOnStrand(bhttp::response<Body> response) {
    // Called on a worker thread, while the stream may be touched only on its strand, hence the
    // post. The message lives in a shared_ptr because it must stay in place until the asynchronous
    // write ends.
    auto held = std::make_shared<bhttp::response<Body>>(std::move(response));
    asio::post(stream_.get_executor(), [self = shared_from_this(), held] { self->writeHeld(held); });
  }

  // The language a request asks for, when it is refused before it is answered.
  std::string langOf(const RawRequest& raw) const {
    std::string formError;
    // Reads the query and form in full just to learn the language; an error in them is dropped, as
    // the request is refused anyway.
    return toRequest(raw, peer_, *shared_->access, formError).lang();
  }

  // Takes no request, since after a failed read there is none; 11 stands for HTTP/1.1.
  // keep_alive(false) makes need_eof() true in writeHeld, which then closes instead of reading on.
  void refuseAndClose(unsigned status, const Text& text, const std::string& lang = "en") {
    RawResponse response{static_cast<bhttp::status>(status), 11};
    response.set(bhttp::field::content_type, "application/json; charset=utf-8");
    response.body() = envelopeOf(refuse(text), lang).text();
    response.keep_alive(false);
    write(std::move(response));
  }

  void write(RawResponse response) { writeHeld(std::make_shared<RawResponse>(std::move(response))); }

  template <class Body>
  void writeHeld(std::shared_ptr<bhttp::response<Body>> held) {
    // Sets the length headers from the body, so it must follow the last change to the body.
    held->prepare_payload();
    // A file may be long: allow it the time it takes at a modest 256 KiB/s on top.
    std::chrono::seconds allowed = shared_->limits.writeTime;
    // A range of 100 MiB adds 400 seconds to writeTime, 460 in all with the default of 60; one
    // below 256 KiB adds none.
    if constexpr (std::is_same_v<Body, FileRangeBody>) allowed += std::chrono::seconds(held->body().length / (256 * 1024));
    stream_.expires_after(allowed);
    bhttp::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
      if (ec || held->need_eof()) return self->close();
      self->read();
    });
  }

  // Ends our side, then reads what the client may still be sending (the rest
  // of a refused body) for a short while: closing with unread data would reset
  // the connection and the client could lose the answer it was sent.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole drain and not renewed per read, so a client that keeps sending is
    // still cut off after two seconds.
    stream_.expires_after(std::chrono::seconds(2));
    drain(std::make_shared<std::array<char, 16 * 1024>>());
  }

  // Throws away what it reads and calls itself until a read fails, be it by end of stream or by
  // the deadline.
  void drain(std::shared_ptr<std::array<char, 16 * 1024>> scratch) {
    stream_.async_read_some(asio::buffer(*scratch),
                            [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
                              if (ec) return self->stream_.close();
                              self->drain(scratch);
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Server::Shared> shared_;
  std::string peer_;
  std::shared_ptr<void> place_;  // this connection's place in the counts
};

// ENFILE, the system-wide limit, is built by hand beside asio's no_descriptors, which is the limit
// of the process. Other accept errors concern a single connection, and accept simply goes on to
// the next.
bool outOfDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == beast::error_code(ENFILE, beast::system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Keeps one accept pending and starts the next from its handler. The handlers run on the
// acceptor's strand, while each new socket gets its own.
void accept(const std::shared_ptr<Server::Shared>& shared) {
  shared->acceptor->async_accept(asio::make_strand(shared->io), [shared](beast::error_code ec, tcp::socket socket) {
    // The is_open check catches an accept that had completed just before stop closed the acceptor;
    // going on would start another on a closed socket.
    if (ec == asio::error::operation_aborted || !shared->acceptor->is_open()) return;
    if (outOfDescriptors(ec)) {
      // The waiting connection stays in the queue and the call would fail again
      // at once: pause, so the threads serve the open connections meanwhile.
      shared->acceptPause->expires_after(shared->limits.acceptPause);
      shared->acceptPause->async_wait([shared](beast::error_code waited) {
        // stop closes the acceptor but does not cancel this timer, so here is_open is what ends
        // the loop.
        if (waited == asio::error::operation_aborted || !shared->acceptor->is_open()) return;
        accept(shared);
      });
      return;
    }
    if (!ec) {
      beast::error_code peerError;
      const auto endpoint = socket.remote_endpoint(peerError);
      std::string peer = peerError ? std::string() : endpoint.address().to_string();
      // The flag is false for a proxy the access rules recognise, as many clients may share its
      // address. A null place means the connection is over a bound.
      if (auto place = shared->connections->take(peer, !shared->access->fromTrustedProxy(peer))) {
        std::make_shared<Session>(std::move(socket), shared, std::move(peer), std::move(place))->start();
      } else {
        // Over a bound: closed at once, before anything is read.
        beast::error_code ignored;
        socket.close(ignored);
      }
    }
    accept(shared);
  });
}

}  // namespace

Server::Server(std::shared_ptr<AccessRules> access, ServerLimits limits)
    : shared_(std::make_shared<Shared>(std::move(access), limits)) {}

Server::~Server() { stop(); }

// 0 until bind has succeeded.
int Server::port() const { return shared_->port; }

std::size_t Server::openConnections() const { return shared_->connections->open(); }

std::size_t Server::openConnections(const std::string& address) const { return shared_->connections->open(address); }

asio::any_io_executor Server::ioExecutor() const { return shared_->io.get_executor(); }

asio::any_io_executor Server::quickExecutor() const { return shared_->workers.get_executor(); }

// Works on a local acceptor and stores it only when every step has succeeded, so a failed bind
// leaves the server as it was and can be tried again. Each step runs only if the one before it
// went well, so ec keeps the first error.
std::string Server::bind(const std::string& address, int port) {
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return "not an IP address: " + address;
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  tcp::acceptor acceptor(asio::make_strand(shared_->io));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
  // Read back from the socket, because a requested port of 0 lets the system choose one.
  shared_->port = acceptor.local_endpoint().port();
  shared_->acceptPause.emplace(acceptor.get_executor());
  shared_->acceptor.emplace(std::move(acceptor));
  return {};
}

void Server::serve(Handlers handlers) {
  // Does nothing before a successful bind, on a second call or after stop.
  if (!shared_->acceptor || !shared_->threads.empty() || shared_->stopped) return;
  shared_->handlers = std::move(handlers);
  shared_->work.emplace(shared_->io.get_executor());
  // Started before the threads, so the handlers and the first accept are in place when io.run()
  // begins.
  accept(shared_);
  for (int i = 0; i < shared_->limits.ioThreads; ++i) {
    shared_->threads.emplace_back([shared = shared_] { shared->io.run(); });
  }
}

// Call it from none of the server's own threads, because it joins them all. A second call returns
// at once.
void Server::stop() {
  if (shared_->stopped) return;
  shared_->stopped = true;
  if (shared_->acceptor) {
    // Posted to the acceptor's strand, so that the close cannot run beside an accept handler using
    // the same acceptor.
    asio::post(shared_->acceptor->get_executor(), [shared = shared_] {
      beast::error_code ignored;
      shared->acceptor->close(ignored);
    });
  }
  shared_->work.reset();
  // The pools are joined while the I/O threads still run: tasks already queued finish, and their
  // answers can still be written.
  shared_->workers.join();
  shared_->waitingWorkers.join();
  shared_->fetchWorkers.join();
  shared_->passwordWorkers.join();
  // Pending reads on open connections would keep run() going without the work guard, so it is
  // stopped outright; answers not yet written by now are dropped.
  shared_->io.stop();
  for (auto& thread : shared_->threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace kelvo::service::http
