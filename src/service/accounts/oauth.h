#pragma once
// Sign-in through an OAuth 2.0 provider (WeChat, Google): the authorisation-code
// flow, started either by the service (with a `state` it issues and accepts
// once) or by the page itself (Google's address with the page's origin as
// `state`, WeChat's QR widget with the application identifier), whose state
// the caller checks before `finishForPage`.
#include <functional>
#include <optional>
#include <string>

#include "service/accounts/accounts.h"
#include "service/result.h"
#include "service/store/sign_in_states.h"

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
  std::string returnTo;  // what the start was given, or what the page's state stood for
};

class OAuthSignIn {
 public:
  // `provider` names the accounts it makes ("google", "wechat"); `redirectUri`
  // is the service's own return address for this provider. A provider's user
  // signs in through `accounts`; the states it issues are kept in `states`.
  OAuthSignIn(Accounts& accounts, store::SignInStates& states, std::string provider, ProviderSettings settings,
              std::string redirectUri);

  bool configured() const { return settings_.configured(); }
  // The provider's authorisation address with a fresh state remembering `returnTo`.
  Redirect start(const std::string& returnTo);
  // What a state the page chose itself stands for: where the sign-in returns
  // to, or nothing when the state is not one a page of this service sends.
  using PageState = std::function<std::optional<std::string>(const std::string& state)>;
  // The provider's return: the state must be one this service issued and not
  // yet used, or one `pageState` accepts; the code is exchanged, the profile
  // read, the account found or made.
  Result<SignedIn> finish(const std::string& code, const std::string& state, const PageState& pageState = {});

 private:
  bool isWechat() const;
  std::optional<ProviderUser> exchange(const std::string& code) const;
  std::optional<ProviderUser> exchangeWithWechat(const std::string& code) const;

  Accounts& accounts_;
  store::SignInStates& states_;
  std::string provider_;
  ProviderSettings settings_;
  std::string redirectUri_;
};

std::string urlEncode(std::string_view text);

}  // namespace kelvo::service::accounts
