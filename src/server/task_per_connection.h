#pragma once
// httplib's task queue replaced by one thread per connection: a bridge call can
// take 35 seconds (the probe) or wait on a dialog, event streams stay open for
// good, and media ranges arrive several at once, so a fixed pool would starve.
// Past `openConnections` running at once, a new connection is served only for
// our page (see Admission); when no thread can be made, the connection is
// answered on the accepting thread instead of ending the process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "server/admission.h"

namespace kelvo::server {

class TaskPerConnection : public httplib::TaskQueue {
 public:
  explicit TaskPerConnection(std::size_t openConnections) : openConnections_(openConnections) {}

  void enqueue(std::function<void()> fn) override {
    Admission admission;
    {
      std::lock_guard lock(state_->mutex);
      admission = state_->running < openConnections_ ? Admission::open : Admission::ownPageOnly;
      ++state_->running;
    }
    try {
      // The thread keeps the shared state alive: httplib deletes the queue after
      // shutdown, possibly before a slow connection has ended.
      std::thread([state = state_, work = fn, admission] {
        {
          const AdmissionScope scope(admission);
          work();
        }
        state->leave();
      }).detach();
    } catch (const std::system_error&) {
      state_->leave();
      const AdmissionScope scope(Admission::refused);
      fn();
    }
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
    std::size_t running = 0;

    void leave() {
      std::lock_guard lock(mutex);
      if (--running == 0) idle.notify_all();
    }
  };
  std::size_t openConnections_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelvo::server
