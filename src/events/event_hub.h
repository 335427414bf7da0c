#pragma once
// The event hub: the backend's one way to send named events to the page.
// Emitting never waits for a reader; each subscriber has its own queue and sees
// events in emission order. An event with no subscriber is dropped.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::events {

struct Event {
  std::string name;
  std::string data;  // the JSON array of the event's data items, as text
};

class Subscription {
 public:
  // Waits up to `timeout` for events and takes all that are queued.
  std::vector<Event> take(std::chrono::milliseconds timeout);
  void push(Event event);
  // Ends the subscription: a waiting `take` returns at once and nothing more is queued.
  void close();
  // False once closed, or once the reader fell so far behind that its queue was dropped.
  bool open() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> queue_;
  bool overflowed_ = false;
  bool closed_ = false;
};

// Keeps a subscription alive; dropping it unsubscribes.
using SubscriptionHandle = std::shared_ptr<Subscription>;

SubscriptionHandle subscribe();

// `items` is the list of data items (a JSON array).
void emit(const std::string& name, const nlohmann::json& items);

// The job and update events carry one text item.
inline void emitText(const std::string& name, const std::string& text) {
  emit(name, nlohmann::json::array({text}));
}

}  // namespace kelvo::events
