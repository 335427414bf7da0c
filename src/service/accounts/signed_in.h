#pragma once
// Routes of operations that need a signed-in customer: the operation gets the
// customer of the request's bearer token, or the request is answered with the
// re-sign-in state.
#include <utility>
#include <variant>

#include "service/accounts/token_check.h"
#include "service/http/message.h"
#include "service/http/router.h"

namespace kelvo::service::accounts {

// `operation(CustomerId, const http::Request&)` answers an Envelope.
template <class Operation>
http::Handler signedIn(const TokenCheck& tokens, Operation operation) {
  return [&tokens, operation = std::move(operation)](const http::Request& request) {
    auto who = tokens.resolve(request.bearerToken(), request.lang());
    if (auto* refusal = std::get_if<Envelope>(&who)) return http::Response::json(*refusal);
    return http::Response::json(operation(std::get<CustomerId>(who), request));
  };
}

}  // namespace kelvo::service::accounts
