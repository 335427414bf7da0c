#pragma once
// The states a provider sign-in carries out and back, each good for one return.
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::service::store {

struct OAuthState {
  std::string state;
  std::string provider;
  std::string returnTo;
  std::int64_t expiresAt = 0;  // seconds since 1970
};

class SignInStates {
 public:
  virtual ~SignInStates() = default;

  virtual void putOAuthState(const OAuthState& state) = 0;
  // Removes and answers the state: each one is good for one return.
  virtual std::optional<OAuthState> takeOAuthState(const std::string& state) = 0;
};

}  // namespace kelvo::service::store
