#pragma once
// Account operations: sign-in, codes, sign-up, password reset, the customer
// record, and the token check every signed-in operation starts with.
// No HTTP here: texts in, envelopes out.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "service/accounts/code_delivery.h"
#include "service/accounts/password_gate.h"
#include "service/clock.h"
#include "service/envelope.h"
#include "service/ids.h"
#include "service/limits/attempt_counter.h"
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

  Envelope login(const std::string& name, const std::string& password, const std::string& client,
                 const std::string& lang);
  Envelope sendCode(Channel channel, const std::string& address, const std::string& client, const std::string& lang);
  Envelope signup(const SignupForm& form, const std::string& lang);
  Envelope resetPassword(const std::string& name, const std::string& code, const std::string& password,
                         const std::string& lang);
  Envelope info(CustomerId customer, const std::string& lang);
  Envelope inChina() const { return Envelope::ok(rules_.inChina); }

  // A fresh token for the provider's user, whose account is made at their
  // first sign-in; nothing when it can be neither found nor made.
  std::optional<std::string> signInByProvider(const ProviderUser& user);
  std::int64_t now() const { return clock_(); }

 private:
  std::string issueToken(CustomerId customer);
  // nullopt when the code is right (and now used up), else the refusal.
  std::optional<Envelope> useCode(const std::string& address, const std::string& code, const std::string& lang);
  Envelope tokenReply(CustomerId customer);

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
