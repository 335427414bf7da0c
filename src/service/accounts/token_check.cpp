#include "service/accounts/token_check.h"

#include "service/accounts/secrets.h"
#include "service/texts.h"

namespace kelvo::service::accounts {

std::variant<CustomerId, Envelope> TokenCheck::resolve(const std::string& token, const std::string& lang) const {
  if (token.empty()) return Envelope::refused(say(texts::signInFirst, lang), state::signInMissing);
  const auto record = store_.token(sha256Hex(token));
  if (!record) return Envelope::refused(say(texts::signInFirst, lang), state::signInMissing);
  if (record->revoked || record->expiresAt <= clock_()) {
    return Envelope::refused(say(texts::signInAgain, lang), state::signInExpired);
  }
  return record->customer;
}

std::optional<CustomerId> TokenCheck::customerOf(const std::string& token) const {
  const auto result = resolve(token, "en");
  if (const auto* id = std::get_if<CustomerId>(&result)) return *id;
  return std::nullopt;
}

}  // namespace kelvo::service::accounts
