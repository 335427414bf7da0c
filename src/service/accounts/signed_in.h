#pragma once
// Routes of operations that need a signed-in customer: the operation gets the
// customer of the request's bearer token, or the request is answered with the
// re-sign-in state.
#include <utility>

#include "service/accounts/token_check.h"
#include "service/http/message.h"
#include "service/http/router.h"

namespace kelvo::service::accounts {

// `operation(CustomerId, const http::Request&)` answers an Envelope.
template <class Operation>
http::Handler signedIn(const TokenCheck& tokens, Operation operation) {
  return [&tokens, operation = std::move(operation)](const http::Request& request) {
    const auto who = tokens.resolve(request.bearerToken());
    if (!who) return http::Response::json(envelopeOf(who.refusal(), request.lang()));
    return http::Response::json(operation(*who, request));
  };
}

}  // namespace kelvo::service::accounts
