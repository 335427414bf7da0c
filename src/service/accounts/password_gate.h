#pragma once
// Password hashing (Argon2id, 64 MiB and a good part of a core each) run a few
// at a time: a crowd of sign-in guesses waits here, or is turned away when
// the queue is full, instead of taking every thread and all the memory the
// quick operations need.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/result.h"

namespace kelvo::service::accounts {

struct PasswordWork {
  int atOnce = 2;  // hashes computed at the same time
  int waiting = 16;  // further requests that wait for one; past them the answer is "busy"
};

class PasswordGate {
 public:
  explicit PasswordGate(PasswordWork work);

  // The hash; refused as busy when the gate is full or memory ran out.
  Result<std::string> hash(std::string_view password);
  // Refused as busy when the gate is full. An empty `hash` (an account made
  // through a provider) or none at all (no such account) takes the same time
  // as a real comparison, so the answer's time tells nothing about the name.
  Result<bool> matches(const std::string* hash, std::string_view password);

 private:
  template <class Work>
  auto run(Work&& work) -> std::optional<decltype(work())>;
  const std::string& standIn();

  PasswordWork work_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int running_ = 0;
  int waiting_ = 0;
  std::once_flag standInMade_;
  std::string standIn_;  // a hash of no one's password
};

}  // namespace kelvo::service::accounts
