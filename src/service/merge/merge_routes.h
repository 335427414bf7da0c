#pragma once
// What the service answers for merges: the merge link the page follows once
// it holds a parse result, the customer's cancel of one, and the finished files.
#include "service/accounts/token_check.h"
#include "service/clock.h"
#include "service/http/router.h"
#include "service/limits/rate_limiter.h"
#include "service/merge/finished_files.h"
#include "service/merge/merges.h"

namespace kelvo::service::merge {

struct MergeRooms {
  const accounts::TokenCheck& tokens;
  limits::RateLimiter& limiter;
  Merges& merges;
  const FinishedFiles& files;
  Clock clock;
};

void addMergeRoutes(http::Router& router, MergeRooms rooms);

}  // namespace kelvo::service::merge
