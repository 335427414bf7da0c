/*
 * Limits how many password hashes run at once. `hash` and `matches` both go through `run`, which
 * takes a slot, waits for one, or gives nothing when the queue is full; they report that as busy.
 */
#include "service/accounts/password_gate.h"

#include <algorithm>

#include "service/accounts/secrets.h"

namespace kelvo::service::accounts {

// With zero slots a waiting request would never be woken, so at least one is kept.
PasswordGate::PasswordGate(PasswordWork work) : work_(work) { work_.atOnce = std::max(work_.atOnce, 1); }

template <class Work>
auto PasswordGate::run(Work&& work) -> std::optional<decltype(work())> {
  {
    std::unique_lock lock(mutex_);
    if (running_ >= work_.atOnce) {
      if (waiting_ >= work_.waiting) return std::nullopt;
      ++waiting_;
      freed_.wait(lock, [this] { return running_ < work_.atOnce; });
      --waiting_;
    }
    ++running_;
  }
  // The destructor returns the slot even if `work` throws, and only after its result is made.
  struct Leave {
    PasswordGate& gate;
    ~Leave() {
      {
        const std::lock_guard lock(gate.mutex_);
        --gate.running_;
      }
      gate.freed_.notify_one();
    }
  } leave{*this};
  return work();
}

const std::string& PasswordGate::standIn() {
  std::call_once(standInMade_, [this] { standIn_ = hashPassword(newToken()).value_or(""); });
  return standIn_;
}

Result<std::string> PasswordGate::hash(std::string_view password) {
  auto hashed = run([&] { return hashPassword(password); });
  if (!hashed || !*hashed) return refuse(texts::busy);
  return std::move(**hashed);
}

Result<bool> PasswordGate::matches(const std::string* hash, std::string_view password) {
  const auto matched = run([&] {
    if (hash && !hash->empty()) return passwordMatches(*hash, password);
    // Made inside the slot, so the first call's extra hash is limited too.
    passwordMatches(standIn(), password);
    return false;
  });
  if (!matched) return refuse(texts::busy);
  return *matched;
}

}  // namespace kelvo::service::accounts
