#pragma once
// Which customer a sign-in token stands for: the check every signed-in
// operation and every notification connection starts with. Apart from the
// account operations, so the notification hub can be built before them.
#include <optional>
#include <string>

#include "service/clock.h"
#include "service/ids.h"
#include "service/result.h"
#include "service/store/account_store.h"

namespace kelvo::service::accounts {

class TokenCheck {
 public:
  TokenCheck(store::AccountStore& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

  // The customer, or the refusal that asks for a (new) sign-in.
  Result<CustomerId> resolve(const std::string& token) const;
  // The customer, or nothing.
  std::optional<CustomerId> customerOf(const std::string& token) const;

 private:
  store::AccountStore& store_;
  Clock clock_;
};

}  // namespace kelvo::service::accounts
