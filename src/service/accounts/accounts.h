#pragma once
// Account operations: sign-in, codes, sign-up, password reset, the customer
// record. No HTTP here, and no language: each answers its value or a refusal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/accounts/code_delivery.h"
#include "service/accounts/password_gate.h"
#include "service/clock.h"
#include "service/ids.h"
#include "service/limits/attempt_counter.h"
#include "service/result.h"
#include "service/store/account_store.h"

namespace kelvo::service::accounts {

struct AccountRules {
  std::int64_t tokenSeconds = 144 * 3600;
  std::int64_t codeSeconds = 10 * 60;
  std::int64_t resendSeconds = 60;
  int codeTries = 5;
  // A password sign-in with a well-formed, unknown name creates the account
  // (one person's own machine only).
  bool createOnSignIn = false;
  // A code sent is also handed back in the answer, as `message.code`, so the
  // page can show it (one person's own machine only: there the person who
  // asks is the one who reads the program's output).
  bool codeInAnswer = false;
  bool inChina = false;
  limits::AttemptLimits attempts;
  // Told after a customer's tokens were revoked.
  std::function<void(CustomerId)> tokensRevoked;
};

// A provider's user as its sign-in found them.
struct ProviderUser {
  std::string provider;  // "google", "wechat"
  std::string id;
  std::string nickname;
  std::string picture;
};

struct SignupForm {
  std::string mobile;
  std::string email;
  std::string code;
  std::string password;
  std::string terms;
};

class Accounts {
 public:
  // `client` of the operations below: the client's network address, for the
  // limits per address.
  Accounts(store::AccountStore& store, CodeDelivery& delivery, PasswordGate& passwords,
           limits::AttemptCounter& attempts, AccountRules rules, Clock clock);

  // Sign-in, sign-up and reset answer a fresh sign-in token.
  Result<std::string> login(const std::string& name, const std::string& password, const std::string& client);
  // The code sent, when the answer may carry it (see AccountRules::codeInAnswer).
  Result<std::optional<std::string>> sendCode(Channel channel, const std::string& address, const std::string& client);
  Result<std::string> signup(const SignupForm& form);
  Result<std::string> resetPassword(const std::string& name, const std::string& code, const std::string& password);
  Result<store::Customer> info(CustomerId customer);
  bool inChina() const { return rules_.inChina; }

  // A fresh token for the provider's user, whose account is made at their
  // first sign-in; refused when it can be neither found nor made.
  Result<std::string> signInByProvider(const ProviderUser& user);
  std::int64_t now() const { return clock_(); }

 private:
  std::string issueToken(CustomerId customer);
  // Right (and now used up), or refused.
  Result<void> useCode(const std::string& address, const std::string& code);

  store::AccountStore& store_;
  CodeDelivery& delivery_;
  PasswordGate& passwords_;
  limits::AttemptCounter& attempts_;
  AccountRules rules_;
  Clock clock_;
};

// The record the page reads: id, name, nickname, thumb.
nlohmann::json customerRecord(const store::Customer& customer);

}  // namespace kelvo::service::accounts
