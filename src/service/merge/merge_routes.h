#pragma once
// What the service answers for merges: the merge link the page follows once
// it holds a parse result, the customer's cancel of one, and the finished files.
#include "service/accounts/token_check.h"
#include "service/clock.h"
#include "service/http/router.h"
#include "service/limits/rate_limiter.h"
#include "service/merge/finished_files.h"
#include "service/merge/merges.h"
#include "service/result.h"

namespace kelvo::service::merge {

struct MergeRooms {
  const accounts::TokenCheck& tokens;
  limits::RateLimiter& limiter;
  Merges& merges;
  const FinishedFiles& files;
  Clock clock;
};

void addMergeRoutes(http::Router& router, MergeRooms rooms);

// The merge link's answer to a request the merge service took ("SUCCESS",
// which the page looks for) or refused (why, in `lang`).
std::string mergeAnswer(const Result<void>& taken, std::string_view lang);

}  // namespace kelvo::service::merge
