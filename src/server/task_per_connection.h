#pragma once
// httplib's task queue replaced by one thread per connection: a bridge call can
// take 35 seconds (the probe) or wait on a dialog, event streams stay open for
// good, and media ranges arrive several at once, so a fixed pool would starve.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace kelvo::server {

class TaskPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    // The thread keeps the shared state alive: httplib deletes the queue after
    // shutdown, possibly before a slow connection has ended.
    std::thread([state = state_, work = std::move(fn)] {
      work();
      std::lock_guard lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  }

  // Waits for every connection: each one works through the httplib::Server,
  // which must outlive it. Event streams are closed before the server stops, a
  // call under way is finished, and an idle kept-alive connection ends when the
  // client closes it or at the keep-alive time-out. (The program itself never
  // stops its server; it ends the process.)
  void shutdown() override {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvo::server
