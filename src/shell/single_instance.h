#pragma once
// One running instance per user: the first start holds a lock and listens on a
// socket beside it; a later start hands its arguments over and ends.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace kelvo::shell {

inline constexpr const char* kAppUuid = "7c3f5a2e-9b1d-4e8a-b6f0-2d4c8e1a9f37";

class SingleInstance {
 public:
  using SecondLaunch = std::function<void(const std::vector<std::string>& args)>;

  // `directory`: where the lock and socket live ($XDG_RUNTIME_DIR, else a
  // private folder under /tmp).
  explicit SingleInstance(std::string directory = defaultDirectory());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock.
  bool acquire();
  // Second start: hands the arguments to the holder. False when none answered.
  bool handOver(const std::vector<std::string>& args) const;
  // First start: calls `onSecondLaunch` for each later start, one at a time, in
  // order of arrival, on a thread of its own.
  void listen(SecondLaunch onSecondLaunch);

  static std::string defaultDirectory();

 private:
  std::string lockPath() const;
  std::string socketPath() const;

  std::string directory_;
  util::UniqueFd lock_;
  util::UniqueFd listener_;
  std::thread acceptor_;
};

}  // namespace kelvo::shell
