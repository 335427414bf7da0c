#pragma once
// Frames through PostgreSQL's LISTEN/NOTIFY, for instances sharing one
// database. Every instance listens on one channel on a connection of its own
// and hands what it hears to its hub; a frame published here is only sent to
// the channel, so this instance's own connections get it the same way as
// everyone else's: once. Frames leave in the order they were published, from
// one sending thread, so publishing never waits for the database.
//
// Every frame is kept in a row for a while, and its notification names the
// row (and carries the frame when it fits). A listener whose connection drops
// connects again (the loss is logged once, and so is the return) and then
// reads the rows kept since shortly before the loss; rows it has delivered
// already are passed over, so each frame still reaches each connection once.
// While the database cannot be reached at all, a frame still goes to this
// instance's own connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include <pqxx/connection>

#include "service/frames/frame_bus.h"
#include "util/fd.h"

namespace kelvo::service::frames {

struct PostgresFrameBusSettings {
  std::string channel = "kelvo_frames";
  std::chrono::milliseconds retryDelay{500};        // between attempts to get the listener back
  std::chrono::milliseconds idleCheck{15000};       // a quiet listener checks its connection this often
  std::chrono::milliseconds sendPatience{20000};    // a frame waits this long for a database coming back
  std::size_t queueLimit = 10000;                   // frames waiting to be sent; more are dropped (logged)
  std::chrono::seconds storedFrameLifetime{600};    // kept rows are removed after this: a listener away
                                                    // longer misses what is older
};

class PostgresFrameBus final : public FrameBus {
 public:
  // Connects and starts listening before it returns; throws std::runtime_error
  // (without the password) when the database cannot be reached.
  PostgresFrameBus(std::string url, Deliver deliver, PostgresFrameBusSettings settings = {});
  ~PostgresFrameBus() override;  // sends what is still queued, then stops
  PostgresFrameBus(const PostgresFrameBus&) = delete;
  PostgresFrameBus& operator=(const PostgresFrameBus&) = delete;

  void publish(CustomerId customer, const std::string& frameJson) override;

  // The database process serving the listener now; 0 while it reconnects.
  int listenerBackend() const;
  // Waits until the listener is connected to a process other than `not`; the
  // patience only guards against a hang. False when it ran out.
  bool awaitListener(int notBackend, std::chrono::milliseconds patience) const;

 private:
  struct Outgoing {
    CustomerId customer;
    std::string frame;
  };
  class Listener;

  std::unique_ptr<Listener> connectListener() const;
  void listen(std::stop_token stop);
  void watch(Listener& listener, const std::stop_token& stop);
  void deliverHeard(Listener& listener);
  // Delivers the kept rows of the last `window` this listener has not delivered.
  void replay(Listener& listener, std::chrono::seconds window);
  // True the first time a row id is seen; remembers it for the rows' lifetime.
  bool firstTime(std::int64_t row);
  void send(std::stop_token stop);
  void sendOne(std::unique_ptr<pqxx::connection>& connection, const Outgoing& frame, const std::stop_token& stop);
  void setBackend(int backend);

  const std::string url_;
  const Deliver deliver_;
  const PostgresFrameBusSettings settings_;
  util::UniqueFd wake_;  // written once, at shutdown, to end the listener's wait

  std::mutex outMutex_;
  std::condition_variable_any outReady_;
  std::deque<Outgoing> outgoing_;
  bool sendingFailed_ = false;  // the database was out of reach for the last frame (logged once)
  bool dropping_ = false;       // the queue was full (logged once)

  mutable std::mutex backendMutex_;
  mutable std::condition_variable backendChanged_;
  int backend_ = 0;
  std::unique_ptr<Listener> first_;  // made by the constructor, taken over by the listening thread

  // Listening thread only: rows delivered lately, oldest first.
  std::unordered_set<std::int64_t> delivered_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> deliveredOrder_;
  // Sending thread only: when old rows were last removed.
  std::chrono::steady_clock::time_point lastPrune_{};

  std::jthread sender_;
  std::jthread listener_;
};

}  // namespace kelvo::service::frames
