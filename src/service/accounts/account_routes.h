#pragma once
// What the service answers about accounts: sign-in, codes, sign-up, reset,
// the customer's record, and the provider sign-in frames.
#include "service/accounts/accounts.h"
#include "service/accounts/oauth.h"
#include "service/accounts/token_check.h"
#include "service/http/access.h"
#include "service/http/router.h"
#include "service/limits/attempt_counter.h"

namespace kelvo::service::accounts {

struct AccountRooms {
  Accounts& accounts;
  const TokenCheck& tokens;
  OAuthSignIn& google;
  OAuthSignIn& wechat;
  // Each start of a provider sign-in is counted per client address.
  limits::AttemptCounter& attempts;
  limits::AttemptLimits attemptLimits;
  // The page's origins, the only ones a sign-in returns to.
  const http::AccessRules& access;
};

void addAccountRoutes(http::Router& router, const AccountRooms& rooms);

}  // namespace kelvo::service::accounts
