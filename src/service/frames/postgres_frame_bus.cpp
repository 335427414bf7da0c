#include "service/frames/postgres_frame_bus.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "log/log.h"
#include "service/frames/frame_payload.h"
#include "service/store/database_address.h"

namespace kelvo::service::frames {

// One connection that listens on the channel, and what it has heard since the
// last look. The receiver only collects: the rows of long frames are read
// after libpq has finished handing notifications over.
class PostgresFrameBus::Listener {
 public:
  Listener(const std::string& url, const std::string& channel)
      : connection_(std::make_unique<pqxx::connection>(url)),
        receiver_(std::make_unique<Receiver>(*connection_, channel, heard_)) {}
  ~Listener() {
    // Closed first, so the receiver going does not try to unlisten (or
    // reconnect to do so) on a connection that may be gone.
    connection_->disconnect();
    receiver_.reset();
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  pqxx::connection& connection() { return *connection_; }
  std::vector<std::string> take() { return std::exchange(heard_, {}); }

 private:
  class Receiver final : public pqxx::notification_receiver {
   public:
    Receiver(pqxx::connection_base& connection, const std::string& channel, std::vector<std::string>& heard)
        : notification_receiver(connection, channel), heard_(heard) {}
    void operator()(const std::string& payload, int) override { heard_.push_back(payload); }

   private:
    std::vector<std::string>& heard_;
  };

  std::vector<std::string> heard_;
  std::unique_ptr<pqxx::connection> connection_;
  std::unique_ptr<Receiver> receiver_;
};

PostgresFrameBus::PostgresFrameBus(std::string url, Deliver deliver, PostgresFrameBusSettings settings)
    : url_(std::move(url)),
      deliver_(std::move(deliver)),
      settings_(std::move(settings)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) throw std::runtime_error("cannot make an event descriptor for the frame listener");
  try {
    first_ = connectListener();
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot listen for frames on the PostgreSQL database " + store::withoutPassword(url_) +
                             ": " + error.what());
  }
  backend_ = first_->connection().backendpid();
  sender_ = std::jthread([this](std::stop_token stop) { send(std::move(stop)); });
  listener_ = std::jthread([this](std::stop_token stop) { listen(std::move(stop)); });
}

PostgresFrameBus::~PostgresFrameBus() {
  sender_.request_stop();
  outReady_.notify_all();
  if (sender_.joinable()) sender_.join();  // what was queued is sent first
  listener_.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  if (listener_.joinable()) listener_.join();
}

void PostgresFrameBus::publish(CustomerId customer, const std::string& frameJson) {
  {
    const std::lock_guard lock(outMutex_);
    if (outgoing_.size() >= settings_.queueLimit) {
      if (!dropping_) log::error("frames: the database is not keeping up; frames are being dropped");
      dropping_ = true;
      return;
    }
    dropping_ = false;
    outgoing_.push_back({customer, frameJson});
  }
  outReady_.notify_one();
}

int PostgresFrameBus::listenerBackend() const {
  const std::lock_guard lock(backendMutex_);
  return backend_;
}

bool PostgresFrameBus::awaitListener(int notBackend, std::chrono::milliseconds patience) const {
  std::unique_lock lock(backendMutex_);
  return backendChanged_.wait_for(lock, patience, [&] { return backend_ != 0 && backend_ != notBackend; });
}

void PostgresFrameBus::setBackend(int backend) {
  {
    const std::lock_guard lock(backendMutex_);
    backend_ = backend;
  }
  backendChanged_.notify_all();
}

std::unique_ptr<PostgresFrameBus::Listener> PostgresFrameBus::connectListener() const {
  return std::make_unique<Listener>(url_, settings_.channel);
}

void PostgresFrameBus::listen(std::stop_token stop) {
  std::unique_ptr<Listener> listener = std::move(first_);
  bool lost = false;  // a loss was logged and the return not yet
  // When the listener was last known to hear everything: the replay after a
  // loss reaches back to it, and a little further.
  auto heardUpTo = std::chrono::steady_clock::now();
  std::mutex sleepMutex;
  std::condition_variable_any sleep;
  while (!stop.stop_requested()) {
    try {
      if (!listener) {
        listener = connectListener();
        // Listening already, so whatever is sent from now on is heard; what
        // was sent while away is in the kept rows.
        const auto away = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - heardUpTo);
        replay(*listener, away + std::chrono::duration_cast<std::chrono::seconds>(settings_.idleCheck) +
                              std::chrono::seconds(5));
        setBackend(listener->connection().backendpid());
      }
      if (lost) {
        log::write(log::Level::info, "frames: listening on the database again");
        lost = false;
      }
      watch(*listener, stop);
    } catch (const std::exception& error) {
      setBackend(0);
      if (!lost && listener) heardUpTo = std::chrono::steady_clock::now();
      if (!lost) {
        log::error(std::string("frames: lost the database's notification channel (") + error.what() +
                   "); reconnecting");
        lost = true;
      }
      // Dropped here, and a fresh one made: never one that half survived.
      listener.reset();
      std::unique_lock lock(sleepMutex);
      sleep.wait_for(lock, stop, settings_.retryDelay, [] { return false; });
    }
  }
}

// Waits for notifications (or shutdown) and hands them on; returns at
// shutdown, throws when the connection is gone.
void PostgresFrameBus::watch(Listener& listener, const std::stop_token& stop) {
  pqxx::connection& connection = listener.connection();
  // libpqxx quietly reconnects a connection used after it broke; this one
  // must not change under the listener (a new backend listens on nothing),
  // so a change counts as a loss and the listener is made again.
  const int backend = connection.backendpid();
  const auto stillThere = [&] {
    if (!connection.is_open() || connection.backendpid() != backend) {
      throw std::runtime_error("the connection was closed");
    }
  };
  while (!stop.stop_requested()) {
    stillThere();
    const int socket = connection.sock();
    if (socket < 0) throw std::runtime_error("the connection has no socket");
    pollfd watched[2] = {{socket, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(watched, 2, static_cast<int>(settings_.idleCheck.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("waiting for notifications failed");
    }
    if (stop.stop_requested() || (watched[1].revents & POLLIN) != 0) return;
    const int handled = connection.get_notifs();
    if (handled == 0) {
      // Quiet for a while, or the socket woke with no notification in it (the
      // server going away looks like that): a query tells which.
      stillThere();
      {
        pqxx::nontransaction check(connection);
        check.exec("SELECT 1");
      }
      stillThere();
      connection.get_notifs();
    }
    deliverHeard(listener);
  }
}

bool PostgresFrameBus::firstTime(std::int64_t row) {
  const auto now = std::chrono::steady_clock::now();
  // Kept a little longer than the rows, so no replay can find a row forgotten here.
  const auto keep = settings_.storedFrameLifetime + std::chrono::seconds(60);
  while (!deliveredOrder_.empty() && now - deliveredOrder_.front().first > keep) {
    delivered_.erase(deliveredOrder_.front().second);
    deliveredOrder_.pop_front();
  }
  if (!delivered_.insert(row).second) return false;
  deliveredOrder_.emplace_back(now, row);
  return true;
}

void PostgresFrameBus::replay(Listener& listener, std::chrono::seconds window) {
  const auto reach = std::min<std::int64_t>(window.count(), settings_.storedFrameLifetime.count());
  pqxx::nontransaction read(listener.connection());
  const pqxx::result rows = read.exec_params(
      "SELECT id, customer_id, frame FROM relayed_frames WHERE created_at >= extract(epoch FROM now())::bigint - $1 "
      "ORDER BY id",
      reach);
  std::size_t replayed = 0;
  for (const auto& row : rows) {
    if (!firstTime(row[0].as<std::int64_t>())) continue;
    deliver_(row[1].as<CustomerId>(), row[2].as<std::string>());
    ++replayed;
  }
  if (replayed > 0) {
    log::write(log::Level::info, "frames: delivered " + std::to_string(replayed) + " frame(s) sent while away");
  }
}

void PostgresFrameBus::deliverHeard(Listener& listener) {
  for (std::vector<std::string> heard = listener.take(); !heard.empty(); heard = listener.take()) {
    for (const std::string& payload : heard) {
      const auto frame = readPayload(payload);
      if (!frame) {
        log::error("frames: ignored a notification that is no frame");
        continue;
      }
      if (frame->row != 0 && !firstTime(frame->row)) continue;  // replayed already
      if (frame->frame) {
        deliver_(frame->customer, *frame->frame);
        continue;
      }
      pqxx::nontransaction read(listener.connection());
      const pqxx::result row =
          read.exec_params("SELECT frame FROM relayed_frames WHERE id = $1 AND customer_id = $2", frame->row,
                           frame->customer);
      if (row.empty()) {
        log::error("frames: the row of a long frame is gone; it is not delivered");
        continue;
      }
      deliver_(frame->customer, row[0][0].as<std::string>());
    }
    // Reading a row may have brought more notifications along.
    listener.connection().get_notifs();
  }
}

void PostgresFrameBus::send(std::stop_token stop) {
  std::unique_ptr<pqxx::connection> connection;
  while (true) {
    std::deque<Outgoing> batch;
    {
      std::unique_lock lock(outMutex_);
      outReady_.wait(lock, stop, [this] { return !outgoing_.empty(); });
      if (outgoing_.empty()) return;  // stopping, and nothing left to send
      batch.swap(outgoing_);
    }
    for (const Outgoing& frame : batch) sendOne(connection, frame, stop);
  }
}

void PostgresFrameBus::sendOne(std::unique_ptr<pqxx::connection>& connection, const Outgoing& frame,
                               const std::stop_token& stop) {
  std::string why;
  // A connection that broke since the last frame is made again; while the
  // database is coming back (a restart) the frame waits for it a while, so the
  // other instances still get it. Once it has been out that long, each frame
  // gets one fresh try and otherwise reaches this instance's connections only.
  const auto giveUp = std::chrono::steady_clock::now() + (sendingFailed_ ? std::chrono::milliseconds(0) : settings_.sendPatience);
  std::mutex sleepMutex;
  std::condition_variable_any sleep;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 2) {
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= giveUp) break;
      std::unique_lock lock(sleepMutex);
      sleep.wait_for(lock, stop, settings_.retryDelay, [] { return false; });
    }
    try {
      if (!connection) connection = std::make_unique<pqxx::connection>(url_);
      // The row and the notification commit together, so whoever hears it
      // finds the row, and a listener that was away finds it later.
      pqxx::work work(*connection);
      const auto now = std::chrono::steady_clock::now();
      if (lastPrune_ == std::chrono::steady_clock::time_point{} || now - lastPrune_ >= std::chrono::minutes(1)) {
        work.exec_params("DELETE FROM relayed_frames WHERE created_at < extract(epoch FROM now())::bigint - $1",
                         static_cast<std::int64_t>(settings_.storedFrameLifetime.count()));
      }
      const pqxx::result row = work.exec_params(
          "INSERT INTO relayed_frames (customer_id, frame, created_at) "
          "VALUES ($1, $2, extract(epoch FROM now())::bigint) RETURNING id",
          frame.customer, frame.frame);
      const auto id = row[0][0].as<std::int64_t>();
      std::string payload = keptPayload(frame.customer, id, frame.frame);
      if (payload.size() > kNotificationPayloadLimit) payload = storedPayload(frame.customer, id);
      work.exec_params("SELECT pg_notify($1, $2)", settings_.channel, payload);
      work.commit();
      if (lastPrune_ == std::chrono::steady_clock::time_point{} || now - lastPrune_ >= std::chrono::minutes(1)) {
        lastPrune_ = now;
      }
      if (sendingFailed_) log::write(log::Level::info, "frames: sending through the database again");
      sendingFailed_ = false;
      return;
    } catch (const pqxx::broken_connection& error) {
      connection.reset();
      why = error.what();
    } catch (const pqxx::sql_error& error) {
      why = error.what();
      // "57": the server is shutting down or starting; "08": the connection failed.
      if (!error.sqlstate().starts_with("57") && !error.sqlstate().starts_with("08")) break;
      connection.reset();
    } catch (const std::exception& error) {
      why = error.what();
      break;  // the database answered and refused: trying again changes nothing
    }
  }
  if (!sendingFailed_) {
    log::error("frames: cannot send through the database (" + why +
               "); frames reach this instance's connections only");
  }
  sendingFailed_ = true;
  deliver_(frame.customer, frame.frame);
}

std::unique_ptr<FrameBus> makeFrameBus(const std::string& databaseUrl, Deliver deliver) {
  const store::DatabaseAddress address = store::readDatabaseAddress(databaseUrl);
  if (address.engine == store::DatabaseAddress::Engine::postgres) {
    return std::make_unique<PostgresFrameBus>(address.target, std::move(deliver));
  }
  return std::make_unique<LocalFrameBus>(std::move(deliver));
}

}  // namespace kelvo::service::frames
