#pragma once
// What the service answers about History: the customer's pages of records,
// one record, deletion, and the page's own parses kept there.
#include "service/accounts/token_check.h"
#include "service/history/history.h"
#include "service/http/router.h"
#include "service/limits/rate_limiter.h"

namespace kelvo::service::history {

// `limiter` counts a kept parse as a parse.
void addHistoryRoutes(http::Router& router, History& history, const accounts::TokenCheck& tokens,
                      limits::RateLimiter& limiter);

}  // namespace kelvo::service::history
