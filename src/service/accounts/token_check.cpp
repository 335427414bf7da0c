/*
 * Turns a bearer token into its customer by looking up the token's SHA-256, never the token
 * itself.
 */
#include "service/accounts/token_check.h"

#include "service/accounts/secrets.h"
#include "service/texts.h"

namespace kelvo::service::accounts {

Result<CustomerId> TokenCheck::resolve(const std::string& token) const {
  if (token.empty()) return refuse(texts::signInFirst, state::signInMissing);
  const auto record = store_.token(sha256Hex(token));
  if (!record) return refuse(texts::signInFirst, state::signInMissing);
  // A token is already expired in the second `expiresAt` names. An unknown token is answered above
  // like a missing one.
  if (record->revoked || record->expiresAt <= clock_()) return refuse(texts::signInAgain, state::signInExpired);
  return record->customer;
}

std::optional<CustomerId> TokenCheck::customerOf(const std::string& token) const {
  const auto customer = resolve(token);
  if (!customer) return std::nullopt;
  return *customer;
}

}  // namespace kelvo::service::accounts
