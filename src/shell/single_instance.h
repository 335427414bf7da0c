#pragma once
// One running instance per user: the first start holds a lock and listens on a
// socket beside it; a later start hands its arguments over, is told the running
// one's address in return, and ends.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  // private folder under /tmp). "" when no safe folder exists: every start then
  // runs as the first.
  explicit SingleInstance(std::string directory = defaultDirectory());
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the lock.
  bool acquire();
  // Second start: hands the arguments to the holder and returns the address it
  // answered ("" when it has none yet); no value when none answered.
  std::optional<std::string> handOver(const std::vector<std::string>& args) const;
  // First start: the address a later start is told (the page's address).
  void announce(std::string address);
  // First start: calls `onSecondLaunch` for each later start, one at a time, in
  // order of arrival, on a thread of its own.
  void listen(SecondLaunch onSecondLaunch);

  static std::string defaultDirectory();
  // The folder `path` when it is ours alone: a real folder (not a link), owned
  // by this user, with no access for others. Made (0700) when missing. "" when
  // it exists but someone else could have planted or could change what is in it.
  static std::string privateFolder(const std::string& path);

 private:
  std::string lockPath() const;
  std::string socketPath() const;

  std::string directory_;
  util::UniqueFd lock_;
  util::UniqueFd listener_;
  std::thread acceptor_;
  std::shared_ptr<std::mutex> addressMutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> address_ = std::make_shared<std::string>();  // guarded by addressMutex_
};

// The one line a later start prints before it ends, given what handOver returned.
std::string secondStartLine(const std::optional<std::string>& address);

}  // namespace kelvo::shell
