#pragma once
// What the service answers about parsing: a link parsed for the customer and
// kept in their History.
#include "service/accounts/token_check.h"
#include "service/history/history.h"
#include "service/http/router.h"
#include "service/limits/at_once.h"
#include "service/limits/rate_limiter.h"
#include "service/parse/link_parser.h"
#include "service/result.h"

namespace kelvo::service::parse {

struct ParseRooms {
  const accounts::TokenCheck& tokens;
  history::History& history;
  limits::RateLimiter& limiter;
  limits::AtOnce& atOnce;  // a customer's parses under way on this instance
  ParseFunction parse;
};

void addParseRoutes(http::Router& router, ParseRooms rooms);

// The answer to a parse: the result as `message`, or the refusal in `lang`.
Envelope parseAnswer(Result<nlohmann::ordered_json> parsed, std::string_view lang);

}  // namespace kelvo::service::parse
