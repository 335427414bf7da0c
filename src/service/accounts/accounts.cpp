#include "service/accounts/accounts.h"

#include "log/log.h"
#include "service/accounts/names.h"
#include "service/accounts/secrets.h"
#include "service/texts.h"

namespace kelvo::service::accounts {
namespace {

Envelope refuse(const Text& text, const std::string& lang) { return Envelope::refused(say(text, lang)); }

}  // namespace

nlohmann::json customerRecord(const store::Customer& customer) {
  return {{"id", customer.id},
          {"name", customer.name},
          {"nickname", customer.nickname},
          {"thumb", customer.thumb}};
}

Accounts::Accounts(store::Store& store, CodeDelivery& delivery, AccountRules rules, Clock clock)
    : store_(store), delivery_(delivery), rules_(rules), clock_(std::move(clock)) {}

std::string Accounts::issueToken(CustomerId customer) {
  const std::string token = newToken();
  store_.saveToken(sha256Hex(token), customer, clock_() + rules_.tokenSeconds);
  return token;
}

Envelope Accounts::tokenReply(CustomerId customer) { return Envelope::ok({{"token", issueToken(customer)}}); }

Envelope Accounts::login(const std::string& name, const std::string& password, const std::string& lang) {
  if (name.empty() || password.empty()) return refuse(texts::nameAndPasswordNeeded, lang);
  auto customer = store_.customerByName(name);
  if (!customer && rules_.createOnSignIn && isAccountName(name)) {
    if (!passwordFollowsRule(password)) return refuse(texts::passwordRule, lang);
    const auto hash = hashPassword(password);
    if (!hash) return refuse(texts::busy, lang);
    if (const auto id = store_.createCustomer({name, "", "", *hash, "", "", clock_()})) {
      log::write(log::Level::info, "service: account created at first sign-in");
      return tokenReply(*id);
    }
    customer = store_.customerByName(name);  // made at the same moment by another request
  }
  if (!customer || !passwordMatches(customer->passwordHash, password)) return refuse(texts::wrongPassword, lang);
  return tokenReply(customer->id);
}

Envelope Accounts::sendCode(Channel channel, const std::string& address, const std::string& lang) {
  if (channel == Channel::sms && !isMobile(address)) return refuse(texts::badMobile, lang);
  if (channel == Channel::mail && !isEmail(address)) return refuse(texts::badEmail, lang);
  const std::string code = newCode();
  const std::int64_t now = clock_();
  const store::CodeRecord record{address, codeHash(address, code), now, now + rules_.codeSeconds, 0};
  if (!store_.putCodeUnlessRecent(record, now - rules_.resendSeconds)) return refuse(texts::waitBeforeResend, lang);
  const std::string error = delivery_.send(channel, address, code);
  if (!error.empty()) {
    log::error("service: a code could not be delivered: " + error);
    store_.deleteCode(address);
    return refuse(texts::codeNotSent, lang);
  }
  if (rules_.codeInAnswer) return Envelope::ok({{"code", code}});
  return Envelope::ok(nullptr);
}

std::optional<Envelope> Accounts::useCode(const std::string& address, const std::string& code,
                                          const std::string& lang) {
  const auto stored = store_.code(address);
  if (!stored || stored->expiresAt <= clock_()) return refuse(texts::wrongCode, lang);
  const int tries = store_.countCodeTry(address);
  if (tries == 0) return refuse(texts::wrongCode, lang);
  if (tries > rules_.codeTries) return refuse(texts::tooManyTries, lang);
  const std::string hash = codeHash(address, code);
  if (hash != stored->hash || !store_.consumeCode(address, hash)) return refuse(texts::wrongCode, lang);
  return std::nullopt;
}

Envelope Accounts::signup(const SignupForm& form, const std::string& lang) {
  const bool byMobile = !form.mobile.empty();
  const std::string& address = byMobile ? form.mobile : form.email;
  if (address.empty()) return refuse(texts::badName, lang);
  if (byMobile && !isMobile(address)) return refuse(texts::badMobile, lang);
  if (!byMobile && !isEmail(address)) return refuse(texts::badEmail, lang);
  if (!passwordFollowsRule(form.password)) return refuse(texts::passwordRule, lang);
  if (form.terms != "true") return refuse(texts::acceptTerms, lang);
  if (store_.customerByName(address)) return refuse(texts::nameTaken, lang);
  if (auto refusal = useCode(address, form.code, lang)) return *refusal;
  const auto hash = hashPassword(form.password);
  if (!hash) return refuse(texts::busy, lang);
  const auto id = store_.createCustomer({address, "", "", *hash, "", "", clock_()});
  if (!id) return refuse(texts::nameTaken, lang);
  return tokenReply(*id);
}

Envelope Accounts::resetPassword(const std::string& name, const std::string& code, const std::string& password,
                                 const std::string& lang) {
  if (!isAccountName(name)) return refuse(texts::badName, lang);
  if (!passwordFollowsRule(password)) return refuse(texts::passwordRule, lang);
  const auto customer = store_.customerByName(name);
  if (!customer) return refuse(texts::noSuchAccount, lang);
  if (auto refusal = useCode(name, code, lang)) return *refusal;
  const auto hash = hashPassword(password);
  if (!hash) return refuse(texts::busy, lang);
  store_.setPasswordHash(customer->id, *hash);
  store_.revokeTokens(customer->id);
  if (rules_.tokensRevoked) rules_.tokensRevoked(customer->id);
  return tokenReply(customer->id);
}

Envelope Accounts::info(CustomerId customer, const std::string& lang) {
  const auto record = store_.customerById(customer);
  if (!record) return Envelope::refused(say(texts::signInFirst, lang), state::signInMissing);
  return Envelope::ok(customerRecord(*record));
}

std::variant<CustomerId, Envelope> Accounts::resolve(const std::string& token, const std::string& lang) {
  if (token.empty()) return Envelope::refused(say(texts::signInFirst, lang), state::signInMissing);
  const auto record = store_.token(sha256Hex(token));
  if (!record) return Envelope::refused(say(texts::signInFirst, lang), state::signInMissing);
  if (record->revoked || record->expiresAt <= clock_()) {
    return Envelope::refused(say(texts::signInAgain, lang), state::signInExpired);
  }
  return record->customer;
}

std::optional<CustomerId> Accounts::customerOfToken(const std::string& token) {
  const auto result = resolve(token, "en");
  if (const auto* id = std::get_if<CustomerId>(&result)) return *id;
  return std::nullopt;
}

}  // namespace kelvo::service::accounts
