#include "events/event_hub.h"

#include <algorithm>

#include "events/superseded.h"

namespace kelvo::events {
namespace {

// A page that stops reading must not make the backend grow without bound. With
// progress superseded, only final events and rare ones add up: thousands of
// jobs' worth fit.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

std::size_t bytesOf(const Event& event) { return event.name.size() + event.data.size() + sizeof(Event); }

std::mutex gHubMutex;
std::vector<std::weak_ptr<Subscription>> gSubscribers;  // guarded by gHubMutex

}  // namespace

void Subscription::push(Event event, const std::string& progressKey) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (overflowed_ || closed_) return;
    // Only an empty queue can have a reader asleep on it; a reader busy with
    // earlier events takes this one with them.
    wake = queue_.empty();
    const std::string& supersedes = backlog_ == Backlog::latestProgress ? progressKey : std::string();
    if (!supersedes.empty()) {
      if (const auto earlier = latestProgress_.find(supersedes); earlier != latestProgress_.end()) {
        queuedBytes_ -= bytesOf(earlier->second->event);
        queue_.erase(earlier->second);
        latestProgress_.erase(earlier);
      }
    }
    queuedBytes_ += bytesOf(event);
    queue_.push_back(Queued{std::move(event), supersedes});
    if (!supersedes.empty()) latestProgress_.emplace(supersedes, std::prev(queue_.end()));
    if (queuedBytes_ > kMaxQueuedBytes) {
      overflowed_ = true;
      queue_.clear();
      latestProgress_.clear();
      queuedBytes_ = 0;
      wake = true;
    }
  }
  if (wake) ready_.notify_one();
}

std::vector<Event> Subscription::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || overflowed_ || closed_; });
  std::vector<Event> out;
  out.reserve(queue_.size());
  for (auto& queued : queue_) out.push_back(std::move(queued.event));
  queue_.clear();
  latestProgress_.clear();
  queuedBytes_ = 0;
  return out;
}

void Subscription::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    latestProgress_.clear();
    queuedBytes_ = 0;
  }
  ready_.notify_all();
}

bool Subscription::open() const {
  std::lock_guard lock(mutex_);
  return !overflowed_ && !closed_;
}

SubscriptionHandle subscribe(Backlog backlog) {
  auto subscription = std::make_shared<Subscription>(backlog);
  std::lock_guard lock(gHubMutex);
  gSubscribers.push_back(subscription);
  return subscription;
}

void emit(const std::string& name, const nlohmann::json& items) {
  // Invalid UTF-8 (a path from an odd file system) must not throw inside a job.
  const std::string data = items.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The hub lock spans the whole delivery so that two emitters cannot reach
  // subscribers in different orders.
  // Parsed once for every subscriber; the key does not depend on the reader.
  const std::string key = progressKey(name, items);
  std::lock_guard lock(gHubMutex);
  std::erase_if(gSubscribers, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : gSubscribers) {
    if (auto subscriber = weak.lock()) subscriber->push(Event{name, data}, key);
  }
}

}  // namespace kelvo::events
