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

Accounts::Accounts(store::AccountStore& store, CodeDelivery& delivery, PasswordGate& passwords,
                   limits::AttemptCounter& attempts, AccountRules rules, Clock clock)
    : store_(store),
      delivery_(delivery),
      passwords_(passwords),
      attempts_(attempts),
      rules_(rules),
      clock_(std::move(clock)) {}

std::string Accounts::issueToken(CustomerId customer) {
  const std::string token = newToken();
  store_.saveToken(sha256Hex(token), customer, clock_() + rules_.tokenSeconds);
  return token;
}

Envelope Accounts::tokenReply(CustomerId customer) { return Envelope::ok({{"token", issueToken(customer)}}); }

Envelope Accounts::login(const std::string& name, const std::string& password, const std::string& client,
                         const std::string& lang) {
  if (name.empty() || password.empty()) return refuse(texts::nameAndPasswordNeeded, lang);
  const auto byName = limits::signInFailuresByNameRule(rules_.attempts);
  const auto byClient = limits::signInFailuresByClientRule(rules_.attempts);
  // Checked before any hash is computed, and the same for names with and
  // without an account.
  if (!attempts_.allowed(byName, name) || !attempts_.allowed(byClient, client)) {
    return refuse(texts::tooManySignIns, lang);
  }
  auto customer = store_.customerByName(name);
  if (!customer && rules_.createOnSignIn && isAccountName(name)) {
    if (!passwordFollowsRule(password)) return refuse(texts::passwordRule, lang);
    const auto hash = passwords_.hash(password);
    if (!hash || !*hash) return refuse(texts::busy, lang);
    if (const auto id = store_.createCustomer({name, "", "", **hash, "", "", clock_()})) {
      log::write(log::Level::info, "service: account created at first sign-in");
      return tokenReply(*id);
    }
    customer = store_.customerByName(name);  // made at the same moment by another request
  }
  const auto matches = passwords_.matches(customer ? &customer->passwordHash : nullptr, password);
  if (!matches) return refuse(texts::busy, lang);
  if (!customer || !*matches) {
    attempts_.count(byName, name);
    attempts_.count(byClient, client);
    return refuse(texts::wrongPassword, lang);
  }
  return tokenReply(customer->id);
}

Envelope Accounts::sendCode(Channel channel, const std::string& address, const std::string& client,
                            const std::string& lang) {
  if (channel == Channel::sms && !isMobile(address)) return refuse(texts::badMobile, lang);
  if (channel == Channel::mail && !isEmail(address)) return refuse(texts::badEmail, lang);
  if (!attempts_.allowed(limits::codeFailuresRule(rules_.attempts), address)) return refuse(texts::codesLocked, lang);
  // Each code costs the operator (a text message) and lands in someone's
  // phone or mailbox: a day's worth per address, an hour's per client.
  const auto perAddress = limits::codesPerAddressRule(rules_.attempts);
  const auto perClient = limits::codesPerClientRule(rules_.attempts);
  if (!attempts_.allowed(perAddress, address)) return refuse(texts::tooManyCodesToAddress, lang);
  if (!attempts_.allowed(perClient, client)) return refuse(texts::tooManyCodesFromClient, lang);
  const std::string code = newCode();
  const std::int64_t now = clock_();
  const store::CodeRecord record{address, codeHash(address, code), now, now + rules_.codeSeconds, 0};
  if (!store_.putCodeUnlessRecent(record, now - rules_.resendSeconds)) return refuse(texts::waitBeforeResend, lang);
  attempts_.count(perAddress, address);
  attempts_.count(perClient, client);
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
  // Wrong codes count across resends: a new code starts its own few tries,
  // but not a new day of guessing.
  const auto failures = limits::codeFailuresRule(rules_.attempts);
  if (!attempts_.allowed(failures, address)) return refuse(texts::codesLocked, lang);
  const auto stored = store_.code(address);
  if (!stored || stored->expiresAt <= clock_()) return refuse(texts::wrongCode, lang);
  const int tries = store_.countCodeTry(address);
  if (tries == 0) return refuse(texts::wrongCode, lang);
  if (tries > rules_.codeTries) return refuse(texts::tooManyTries, lang);
  const std::string hash = codeHash(address, code);
  if (hash != stored->hash) {
    attempts_.count(failures, address);
    return refuse(texts::wrongCode, lang);
  }
  if (!store_.consumeCode(address, hash)) return refuse(texts::wrongCode, lang);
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
  // Only the holder of the address's code learns that it has an account.
  if (auto refusal = useCode(address, form.code, lang)) return *refusal;
  if (store_.customerByName(address)) return refuse(texts::nameTaken, lang);
  const auto hash = passwords_.hash(form.password);
  if (!hash || !*hash) return refuse(texts::busy, lang);
  const auto id = store_.createCustomer({address, "", "", **hash, "", "", clock_()});
  if (!id) return refuse(texts::nameTaken, lang);
  return tokenReply(*id);
}

Envelope Accounts::resetPassword(const std::string& name, const std::string& code, const std::string& password,
                                 const std::string& lang) {
  if (!isAccountName(name)) return refuse(texts::badName, lang);
  if (!passwordFollowsRule(password)) return refuse(texts::passwordRule, lang);
  // A name without an account is answered as a wrong code, in the same
  // steps, so the reply tells nothing about which names have accounts.
  if (auto refusal = useCode(name, code, lang)) return *refusal;
  const auto customer = store_.customerByName(name);
  if (!customer) return refuse(texts::wrongCode, lang);
  const auto hash = passwords_.hash(password);
  if (!hash || !*hash) return refuse(texts::busy, lang);
  store_.setPasswordHash(customer->id, **hash);
  store_.revokeTokens(customer->id);
  if (rules_.tokensRevoked) rules_.tokensRevoked(customer->id);
  return tokenReply(customer->id);
}

Envelope Accounts::info(CustomerId customer, const std::string& lang) {
  const auto record = store_.customerById(customer);
  if (!record) return Envelope::refused(say(texts::signInFirst, lang), state::signInMissing);
  return Envelope::ok(customerRecord(*record));
}

std::optional<std::string> Accounts::signInByProvider(const ProviderUser& user) {
  auto customer = store_.customerByProvider(user.provider, user.id);
  if (!customer) {
    store::NewCustomer fresh;
    fresh.name = user.provider + ":" + user.id;
    fresh.nickname = user.nickname;
    fresh.thumb = user.picture;
    fresh.provider = user.provider;
    fresh.providerUserId = user.id;
    fresh.createdAt = clock_();
    store_.createCustomer(fresh);  // may lose a race with the same user's other return
    customer = store_.customerByProvider(user.provider, user.id);
    if (!customer) return std::nullopt;
  }
  return issueToken(customer->id);
}

}  // namespace kelvo::service::accounts
