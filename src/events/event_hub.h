#pragma once
// The event hub: the backend's one way to send named events to the page.
// Emitting never waits for a reader; each subscriber has its own queue and sees
// events in emission order. An event with no subscriber is dropped.
//
// A download reports progress for every chunk it moves, up to a hundred
// thousand events for one file. A page's reader that falls behind therefore
// keeps only the latest progress event of each piece of work in its queue (the
// one it replaces is removed, the new one is queued last); every other event
// stays, and what is delivered keeps the order of emission. A reader in the
// process that must see every event (a recorder) can ask for all of them. A
// queue that still grows past its byte bound (a reader that stopped reading) is
// dropped and the subscription ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::events {

struct Event {
  std::string name;
  std::string data;  // the JSON array of the event's data items, as text
};

enum class Backlog {
  everyEvent,      // every event is queued until taken
  latestProgress,  // a progress event supersedes the queued one of the same work
};

class Subscription {
 public:
  explicit Subscription(Backlog backlog) : backlog_(backlog) {}

  // Waits up to `timeout` for events and takes all that are queued.
  std::vector<Event> take(std::chrono::milliseconds timeout);
  // `progressKey` names the work a progress event reports on: a queued event
  // with the same key is superseded. "" for an event that is always delivered.
  void push(Event event, const std::string& progressKey = "");
  // Ends the subscription: a waiting `take` returns at once and nothing more is queued.
  void close();
  // False once closed, or once the reader fell so far behind that its queue was dropped.
  bool open() const;

 private:
  const Backlog backlog_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  struct Queued {
    Event event;
    std::string progressKey;
  };
  std::list<Queued> queue_;
  // The queued progress event of each piece of work.
  std::unordered_map<std::string, std::list<Queued>::iterator> latestProgress_;
  std::size_t queuedBytes_ = 0;
  bool overflowed_ = false;
  bool closed_ = false;
};

// Keeps a subscription alive; dropping it unsubscribes.
using SubscriptionHandle = std::shared_ptr<Subscription>;

SubscriptionHandle subscribe(Backlog backlog = Backlog::everyEvent);

// `items` is the list of data items (a JSON array).
void emit(const std::string& name, const nlohmann::json& items);

// The job and update events carry one text item.
inline void emitText(const std::string& name, const std::string& text) {
  emit(name, nlohmann::json::array({text}));
}

}  // namespace kelvo::events
