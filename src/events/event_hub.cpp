#include "events/event_hub.h"

#include <algorithm>

namespace kelvo::events {
namespace {

// A page that stops reading must not make the backend grow without bound.
constexpr std::size_t kMaxQueued = 1 << 20;

std::mutex gHubMutex;
std::vector<std::weak_ptr<Subscription>> gSubscribers;  // guarded by gHubMutex

}  // namespace

void Subscription::push(Event event) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (overflowed_ || closed_) return;
    if (queue_.size() >= kMaxQueued) {
      overflowed_ = true;
      queue_.clear();
      wake = true;
    } else {
      // A reader busy with earlier events takes this one with them; only an
      // empty queue can have a reader asleep on it.
      wake = queue_.empty();
      queue_.push_back(std::move(event));
    }
  }
  if (wake) ready_.notify_one();
}

std::vector<Event> Subscription::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || overflowed_ || closed_; });
  std::vector<Event> out(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void Subscription::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

bool Subscription::open() const {
  std::lock_guard lock(mutex_);
  return !overflowed_ && !closed_;
}

SubscriptionHandle subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(gHubMutex);
  gSubscribers.push_back(subscription);
  return subscription;
}

void emit(const std::string& name, const nlohmann::json& items) {
  // Invalid UTF-8 (a path from an odd file system) must not throw inside a job.
  const std::string data = items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The hub lock spans the whole delivery so that two emitters cannot reach
  // subscribers in different orders.
  std::lock_guard lock(gHubMutex);
  std::erase_if(gSubscribers, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : gSubscribers) {
    if (auto subscriber = weak.lock()) subscriber->push(Event{name, data});
  }
}

}  // namespace kelvo::events
