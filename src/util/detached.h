#pragma once
// Starts work on a thread of its own that nobody waits for (jobs, the update).
#include <exception>
#include <thread>
#include <utility>

namespace kelvo::util {

template <typename Fn>
void runDetached(Fn&& fn) {
  std::thread([work = std::forward<Fn>(fn)]() mutable {
    try {
      work();
    } catch (...) {
      // A job reports its own failures as events; nothing may escape its thread.
    }
  }).detach();
}

}  // namespace kelvo::util
