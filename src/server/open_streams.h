#pragma once
// The event streams a server is serving, so that stopping the server can end
// them: a stream otherwise sleeps up to its keep-alive interval and would wake
// to write through a server that is gone.
#include <memory>
#include <mutex>
#include <vector>

#include "events/event_hub.h"

namespace kelvo::server {

class OpenStreams {
 public:
  void add(const events::SubscriptionHandle& subscription) {
    std::lock_guard lock(mutex_);
    std::erase_if(streams_, [](const auto& weak) { return weak.expired(); });
    streams_.push_back(subscription);
  }

  void closeAll() {
    std::lock_guard lock(mutex_);
    for (const auto& weak : streams_) {
      if (auto stream = weak.lock()) stream->close();
    }
    streams_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<events::Subscription>> streams_;  // guarded by mutex_
};

}  // namespace kelvo::server
