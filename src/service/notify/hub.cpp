/*
 * Turns upgrade requests into notification sessions and sends customers their frames. accept()
 * refuses what it cannot serve, resolves the token to a customer and registers a Connection under
 * that customer, or as anonymous. publish() and recheck() copy the sessions they need under the
 * registry's lock and work on them after releasing it. A Rechecker repeats the token check on a
 * timer, and stop() ends it before closing the sessions. The registry is shared, so an accept
 * still on its way can finish after the hub is gone.
 */
#include "service/notify/hub.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "service/notify/connection.h"
#include "service/notify/packet.h"
#include "service/notify/upgrade_query.h"

namespace kelvo::service::notify {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Holds the sessions by customer, guarded by `mutex`. Connections are weak here: they live through
// their own pending handlers and report their end through forget().
struct Hub::Registry {
  struct Session {
    std::weak_ptr<Connection> connection;
    std::string token;
  };
  using Sessions = std::unordered_map<std::uint64_t, Session>;

  mutable std::mutex mutex;
  std::condition_variable forgotten;  // a session went
  bool stopped = false;
  // One sequence for customers and anonymous sessions alike, so an id is not used twice.
  std::uint64_t nextId = 1;
  std::unordered_map<CustomerId, Sessions> byCustomer;
  Sessions anonymous;

  // Takes no lock itself; the caller holds `mutex`.
  std::size_t total() const {
    std::size_t count = anonymous.size();
    for (const auto& [customer, sessions] : byCustomer) count += sessions.size();
    return count;
  }

  // Takes the lock itself, so a connection must not be made to end while the caller holds it.
  void forget(const std::optional<CustomerId>& customer, std::uint64_t id) {
    {
      const std::lock_guard lock(mutex);
      if (!customer) {
        anonymous.erase(id);
      } else if (const auto found = byCustomer.find(*customer); found != byCustomer.end()) {
        found->second.erase(id);
        // Keeps the rule that a listed customer has at least one session, so recheckAll does not
        // visit customers who have left.
        if (found->second.empty()) byCustomer.erase(found);
      }
    }
    // After the lock is released, so a woken waiter does not run straight into it.
    forgotten.notify_all();
  }

  // Every open session's connection. Under the lock.
  std::vector<std::shared_ptr<Connection>> open() const {
    std::vector<std::shared_ptr<Connection>> connections;
    const auto collect = [&connections](const Sessions& sessions) {
      for (const auto& [id, session] : sessions) {
        // The shared pointer keeps the connection alive after the caller has let go of the lock.
        if (auto alive = session.connection.lock()) connections.push_back(std::move(alive));
      }
    };
    collect(anonymous);
    for (const auto& [customer, sessions] : byCustomer) collect(sessions);
    return connections;
  }

  // Waits up to `limit` until no session is left; whether none is.
  bool waitUntilEmpty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, which lets forget() remove sessions meanwhile. It returns
    // whether the registry is empty at the end, even if the time ran out.
    return forgotten.wait_for(lock, limit, [this] { return total() == 0; });
  }
};

namespace {

// Answers a request the hub will not upgrade, then closes the connection; on
// the stream's executor.
void refuse(beast::tcp_stream stream, unsigned version, http::status status, std::string body) {
  // Stream and response must last until the write completes; the handlers share this object and
  // the last one frees it.
  struct Refusal {
    beast::tcp_stream stream;
    http::response<http::string_body> response;
  };
  auto refusal = std::make_shared<Refusal>(Refusal{std::move(stream), {status, version}});
  auto& response = refusal->response;
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  response.keep_alive(false);
  // Works out the Content-Length from the body, so it comes after the body is set.
  response.prepare_payload();
  asio::dispatch(refusal->stream.get_executor(), [refusal] {
    // Bounds the write, so a client that does not read cannot hold the connection open.
    refusal->stream.expires_after(std::chrono::seconds(10));
    http::async_write(refusal->stream, refusal->response, [refusal](beast::error_code, std::size_t) {
      beast::error_code ignored;
      refusal->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      refusal->stream.close();
    });
  });
}

// The Engine.IO way of saying why a session was refused.
std::string engineError(int code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

// An empty token, no resolver, an unknown token and a failing lookup all give nothing, and
// accept() then treats the client as anonymous.
std::optional<CustomerId> customerOf(const TokenResolver& resolve, const std::string& token) {
  if (token.empty() || !resolve) return std::nullopt;
  try {
    return resolve(token);
  } catch (const std::exception& error) {
    // A store that fails leaves the connection quiet rather than the service down.
    log::error(std::string("notify: cannot check a token: ") + error.what());
    return std::nullopt;
  }
}

}  // namespace

// Checks every open connection's token again, regularly: the timer runs on
// the I/O threads, the lookups where they may wait.
struct Hub::Rechecker : std::enable_shared_from_this<Hub::Rechecker> {
  // The cycle is arm(), the timer, check() on `lookups`, then arm() again. The next period starts
  // only when a check is done: with a period of 60 s and a check of 5 s, checks begin 65 s apart
  // and do not overlap.
  Rechecker(const asio::any_io_executor& io, asio::any_io_executor lookupsOn, Hub& owner,
            std::chrono::milliseconds every)
      : timer(asio::make_strand(io)), lookups(std::move(lookupsOn)), hub(&owner), period(every) {}
  asio::steady_timer timer;  // on a strand: armed after each check, cancelled by stop()
  asio::any_io_executor lookups;
  Hub* hub;  // cleared by stop(), under the lock
  std::chrono::milliseconds period;
  std::mutex mutex;

  void arm() {
    const std::lock_guard lock(mutex);
    // After stop() the cycle ends here, and the last handler lets go of this object.
    if (!hub) return;
    timer.expires_after(period);
    timer.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) asio::post(self->lookups, [self] { self->check(); });
    });
  }
  void check() {
    {
      // Held for the whole check, so stop() waits for a running one and the hub cannot be
      // destroyed under it. For the same reason a token resolver must not call stop() on the hub.
      const std::lock_guard lock(mutex);
      if (!hub) return;
      const std::size_t ended = hub->recheckAll();
      if (ended > 0) log::write(log::Level::info, "notify: disconnected " + std::to_string(ended) + " connection(s) whose sign-in ended");
    }
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->arm(); });
  }
  void stop() {
    const std::lock_guard lock(mutex);
    // A check already posted finds no hub and returns without arming the timer again.
    hub = nullptr;
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
};

Hub::Hub(asio::any_io_executor io, asio::any_io_executor lookups, TokenResolver resolveToken, HubOptions options)
    : resolveToken_(std::move(resolveToken)), options_(options), registry_(std::make_shared<Registry>()) {
  // A recheck period of 0 means no Rechecker; tokens are then checked again only through recheck()
  // and recheckAll().
  if (options_.tokenRecheck.count() > 0) {
    rechecker_ = std::make_shared<Rechecker>(io, std::move(lookups), *this, options_.tokenRecheck);
    asio::post(rechecker_->timer.get_executor(), [rechecker = rechecker_] { rechecker->arm(); });
  }
}

// Timer and rechecks share the context here, so a slow lookup occupies one of its threads.
Hub::Hub(asio::io_context& context, TokenResolver resolveToken, HubOptions options)
    : Hub(context.get_executor(), context.get_executor(), std::move(resolveToken), options) {}

// Asks the sessions to close but does not wait for them; stopWithin() does.
Hub::~Hub() { stop(); }

// Looks the token up on the calling thread, which may wait there, then registers and starts the
// session on the stream's executor.
void Hub::accept(beast::tcp_stream stream, http::request<http::string_body> request, std::shared_ptr<void> place) {
  const unsigned version = request.version();
  {
    const std::lock_guard lock(registry_->mutex);
    // Spares a stopped hub the lookup; the check that decides is the one made together with the
    // registration.
    if (registry_->stopped) {
      refuse(std::move(stream), version, http::status::service_unavailable, engineError(3, "Shutting down"));
      return;
    }
  }
  if (!beast::websocket::is_upgrade(request)) {
    refuse(std::move(stream), version, http::status::bad_request, engineError(3, "Bad request"));
    return;
  }
  const UpgradeQuery query = parseUpgradeQuery(request.target());
  if (const auto reason = unsupportedReason(query)) {
    // A protocol of "4" gives code 5; a query with protocol "3" that fails for another reason
    // gives 0.
    refuse(std::move(stream), version, http::status::bad_request,
           engineError(query.protocol != "3" ? 5 : 0, *reason));
    return;
  }
  const std::optional<CustomerId> customer = customerOf(resolveToken_, query.token);

  SessionSettings settings{options_.pingInterval, options_.pingTimeout, options_.queueLimit,
                           options_.maxIncomingBytes, options_.handshakeTimeout};
  // Only clients without a customer get a limited lifetime, and a grace of 0 leaves them without a
  // limit too.
  if (!customer) settings.lifetime = options_.anonymousGrace;
  // The lookup may have waited on the store; the session goes on on its
  // stream's own executor.
  const asio::any_io_executor executor = stream.get_executor();
  // Captures the registry and not the hub, which may be gone when this runs. The token is kept
  // only for customers, whose sessions are rechecked.
  asio::post(executor, [registry = registry_, settings, customer, token = customer ? query.token : std::string(),
                        stream = std::move(stream), request = std::move(request), place = std::move(place)]() mutable {
    std::shared_ptr<Connection> connection;
    {
      // Checking `stopped` and registering under one lock means stop() either finds this session
      // or keeps it from being registered.
      const std::lock_guard lock(registry->mutex);
      if (!registry->stopped) {
        const std::uint64_t id = registry->nextId++;
        // The end callback holds the registry weakly, so a lingering session does not keep it
        // alive after the hub.
        connection = std::make_shared<Connection>(
            std::move(stream), settings, [weak = std::weak_ptr<Registry>(registry), customer, id] {
              if (const auto alive = weak.lock()) alive->forget(customer, id);
            });
        connection->hold(std::move(place));
        auto& sessions = customer ? registry->byCustomer[*customer] : registry->anonymous;
        sessions.emplace(id, Registry::Session{connection, token});
      }
    }
    if (!connection) {  // stopped while the token was looked up
      const unsigned version = request.version();
      // The stream is still whole here: it is moved away only in the branch that makes a
      // connection.
      refuse(std::move(stream), version, http::status::service_unavailable, engineError(3, "Shutting down"));
      return;
    }
    // Started after the registration, so a session that ends at once has an entry to forget.
    // Frames published in between wait in its queue.
    connection->start(std::move(request));
  });
}

// Returns how many sessions were handed the frame, not how many clients received it.
std::size_t Hub::publish(CustomerId customer, const std::string& frameJson) {
  // Built once and shared by all the customer's connections.
  const auto packet = std::make_shared<const std::string>(eventPacket(kFrameEvent, frameJson));
  std::vector<std::shared_ptr<Connection>> targets;
  {
    const std::lock_guard lock(registry_->mutex);
    const auto found = registry_->byCustomer.find(customer);
    if (found == registry_->byCustomer.end()) return 0;
    targets.reserve(found->second.size());
    for (const auto& [id, session] : found->second) {
      if (auto alive = session.connection.lock()) targets.push_back(std::move(alive));
    }
  }
  for (const auto& target : targets) target->send(packet);
  return targets.size();
}

// Resolves each session's own token again. If one of a customer's two tokens still gives that
// customer and the other gives nothing, the second session is disconnected and the result is 1.
std::size_t Hub::recheck(CustomerId customer) {
  struct Held {
    std::shared_ptr<Connection> connection;
    std::string token;
  };
  // Copied out, since a lookup may wait and the registry's lock would hold up accepts and ending
  // sessions meanwhile.
  std::vector<Held> held;
  {
    const std::lock_guard lock(registry_->mutex);
    const auto found = registry_->byCustomer.find(customer);
    if (found == registry_->byCustomer.end()) return 0;
    for (const auto& [id, session] : found->second) {
      if (auto alive = session.connection.lock()) held.push_back({std::move(alive), session.token});
    }
  }
  std::size_t ended = 0;
  for (const Held& session : held) {
    // A failing store leaves the connection as it is: it is checked again later.
    std::optional<CustomerId> now;
    try {
      if (!resolveToken_) continue;
      now = resolveToken_(session.token);
    } catch (const std::exception& error) {
      log::error(std::string("notify: cannot check a token again: ") + error.what());
      continue;
    }
    // No customer compares unequal as well, so a token that has lapsed and one that now belongs to
    // someone else both end the session.
    if (now == customer) continue;
    session.connection->disconnect();
    ++ended;
  }
  return ended;
}

// Lists the customers first, because recheck() takes the same lock. One who leaves in between
// simply adds 0.
std::size_t Hub::recheckAll() {
  std::vector<CustomerId> customers;
  {
    const std::lock_guard lock(registry_->mutex);
    for (const auto& [customer, sessions] : registry_->byCustomer) customers.push_back(customer);
  }
  std::size_t ended = 0;
  for (const CustomerId customer : customers) ended += recheck(customer);
  return ended;
}

void Hub::stop() {
  // Done without the registry's lock, because a running check needs that lock to finish.
  if (rechecker_) rechecker_->stop();
  std::vector<std::shared_ptr<Connection>> open;
  {
    const std::lock_guard lock(registry_->mutex);
    registry_->stopped = true;
    open = registry_->open();
  }
  for (const auto& connection : open) connection->close();
}

// Waits up to `grace` for the close handshakes and as long again after cutting off the rest: 2 s
// can take 4 s. The I/O threads must keep running meanwhile, so it must not block the only one.
void Hub::stopWithin(std::chrono::milliseconds grace) {
  stop();
  if (registry_->waitUntilEmpty(grace)) return;
  std::vector<std::shared_ptr<Connection>> open;
  {
    const std::lock_guard lock(registry_->mutex);
    open = registry_->open();
  }
  log::write(log::Level::info, "notify: cutting off " + std::to_string(open.size()) +
                                   " connection(s) that did not answer the close");
  for (const auto& connection : open) connection->cutOff();
  // Drops these references, so the second wait does not keep the connections alive.
  open.clear();
  registry_->waitUntilEmpty(grace);
}

std::size_t Hub::connectionCount() const {
  const std::lock_guard lock(registry_->mutex);
  return registry_->total();
}

std::size_t Hub::connectionCount(CustomerId customer) const {
  const std::lock_guard lock(registry_->mutex);
  const auto found = registry_->byCustomer.find(customer);
  // Looks up without inserting, so asking about a customer leaves no empty entry.
  return found == registry_->byCustomer.end() ? 0 : found->second.size();
}

}  // namespace kelvo::service::notify
