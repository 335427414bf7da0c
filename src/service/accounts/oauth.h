#pragma once
// Sign-in through an OAuth 2.0 provider (WeChat, Google): the authorisation-code
// flow with a `state` the service issues and accepts once.
#include <string>
#include <variant>

#include "service/accounts/accounts.h"

namespace kelvo::service::accounts {

struct ProviderSettings {
  std::string clientId;
  std::string clientSecret;
  std::string authorizeUrl;
  std::string tokenUrl;
  std::string profileUrl;
  bool configured() const { return !clientId.empty() && !authorizeUrl.empty() && !tokenUrl.empty() && !profileUrl.empty(); }
};

struct Redirect {
  std::string location;
};

struct SignedIn {
  std::string token;
  std::string returnTo;  // what the start was given (the page's origin)
};

class OAuthSignIn {
 public:
  // `provider` names the accounts it makes ("google", "wechat"); `redirectUri`
  // is the service's own return address for this provider.
  OAuthSignIn(Accounts& accounts, std::string provider, ProviderSettings settings, std::string redirectUri);

  bool configured() const { return settings_.configured(); }
  // The provider's authorisation address with a fresh state remembering `returnTo`.
  Redirect start(const std::string& returnTo);
  // The provider's return: the state must be one this service issued and not
  // yet used; the code is exchanged, the profile read, the account found or made.
  std::variant<SignedIn, Envelope> finish(const std::string& code, const std::string& state, const std::string& lang);

 private:
  Accounts& accounts_;
  std::string provider_;
  ProviderSettings settings_;
  std::string redirectUri_;
};

std::string urlEncode(std::string_view text);

}  // namespace kelvo::service::accounts
