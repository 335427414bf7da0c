#pragma once
// Runs `work(i)` for i in [0, count) on `count` threads released together, so
// the calls race as concurrent requests would; returns when all have ended.
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace kelvo::testing {

inline void together(int count, const std::function<void(int)>& work) {
  std::latch ready(count);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      work(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace kelvo::testing
