/*
 * Carries out the account operations over the store, the code delivery, the password gate and the
 * attempt counter, which are held by reference and must outlive this object. Signing up and
 * resetting a password first spend a code that sendCode stored earlier, through useCode, while
 * login checks the password instead. These and a provider sign-in end in issueToken. Cheap checks
 * and limits run before hashing or delivery, and refusals are returned as values for the caller to
 * word.
 */
#include "service/accounts/accounts.h"

#include "log/log.h"
#include "service/accounts/names.h"
#include "service/accounts/secrets.h"
#include "service/texts.h"

namespace kelvo::service::accounts {
// Only these fields go out: the store's record also holds the password hash.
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
  // The store gets only the hash, so the plain token exists just in the answer. With the default
  // rules it expires 144 * 3600 = 518400 seconds from now.
  store_.saveToken(sha256Hex(token), customer, clock_() + rules_.tokenSeconds);
  return token;
}

Result<std::string> Accounts::login(const std::string& name, const std::string& password, const std::string& client) {
  if (name.empty() || password.empty()) return refuse(texts::nameAndPasswordNeeded);
  const auto byName = limits::signInFailuresByNameRule(rules_.attempts);
  const auto byClient = limits::signInFailuresByClientRule(rules_.attempts);
  // Checked before any hash is computed, and the same for names with and
  // without an account.
  if (!attempts_.allowed(byName, name) || !attempts_.allowed(byClient, client)) {
    return refuse(texts::tooManySignIns);
  }
  auto customer = store_.customerByName(name);
  if (!customer && rules_.createOnSignIn && isAccountName(name)) {
    if (!passwordFollowsRule(password)) return refuse(texts::passwordRule);
    const auto hash = passwords_.hash(password);
    if (!hash) return hash.refusal();
    if (const auto id = store_.createCustomer({name, "", "", *hash, "", "", clock_()})) {
      log::write(log::Level::info, "service: account created at first sign-in");
      return issueToken(*id);
    }
    customer = store_.customerByName(name);  // made at the same moment by another request
  }
  // An unknown name still goes through the gate, with a null hash. A refusal by the gate itself is
  // passed on and not counted as a wrong password.
  const auto matches = passwords_.matches(customer ? &customer->passwordHash : nullptr, password);
  if (!matches) return matches.refusal();
  if (!customer || !*matches) {
    attempts_.count(byName, name);
    attempts_.count(byClient, client);
    return refuse(texts::wrongPassword);
  }
  return issueToken(customer->id);
}

Result<std::optional<std::string>> Accounts::sendCode(Channel channel, const std::string& address,
                                                     const std::string& client) {
  if (channel == Channel::sms && !isMobile(address)) return refuse(texts::badMobile);
  if (channel == Channel::mail && !isEmail(address)) return refuse(texts::badEmail);
  if (!attempts_.allowed(limits::codeFailuresRule(rules_.attempts), address)) return refuse(texts::codesLocked);
  // Each code costs the operator (a text message) and lands in someone's
  // phone or mailbox: a day's worth per address, an hour's per client.
  const auto perAddress = limits::codesPerAddressRule(rules_.attempts);
  const auto perClient = limits::codesPerClientRule(rules_.attempts);
  if (!attempts_.allowed(perAddress, address)) return refuse(texts::tooManyCodesToAddress);
  if (!attempts_.allowed(perClient, client)) return refuse(texts::tooManyCodesFromClient);
  const std::string code = newCode();
  const std::int64_t now = clock_();
  // At now = 1000 the default rules give an expiry of 1600 and a resend cutoff of 940.
  const store::CodeRecord record{address, codeHash(address, code), now, now + rules_.codeSeconds, 0};
  if (!store_.putCodeUnlessRecent(record, now - rules_.resendSeconds)) return refuse(texts::waitBeforeResend);
  // Counted only once the store has taken the code, so a refused resend uses up no allowance; a
  // delivery that fails below stays counted.
  attempts_.count(perAddress, address);
  attempts_.count(perClient, client);
  if (const auto sent = delivery_.send(channel, address, code); !sent) {
    store_.deleteCode(address);
    return sent.refusal();
  }
  if (rules_.codeInAnswer) return std::optional<std::string>(code);
  return std::optional<std::string>();
}

Result<void> Accounts::useCode(const std::string& address, const std::string& code) {
  // Wrong codes count across resends: a new code starts its own few tries,
  // but not a new day of guessing.
  const auto failures = limits::codeFailuresRule(rules_.attempts);
  if (!attempts_.allowed(failures, address)) return refuse(texts::codesLocked);
  const auto stored = store_.code(address);
  // A code is already expired in the second that expiresAt names: with 1600 it works at 1599 and
  // not at 1600.
  if (!stored || stored->expiresAt <= clock_()) return refuse(texts::wrongCode);
  // The try is counted before the comparison, so right and wrong guesses both use one. With
  // codeTries at 5, counts 1 to 5 go on and 6 is refused even for the right code.
  const int tries = store_.countCodeTry(address);
  if (tries == 0) return refuse(texts::wrongCode);
  if (tries > rules_.codeTries) return refuse(texts::tooManyTries);
  const std::string hash = codeHash(address, code);
  if (hash != stored->hash) {
    attempts_.count(failures, address);
    return refuse(texts::wrongCode);
  }
  // The hash goes along and the answer is checked because another request may have used or
  // replaced the code since it was read.
  if (!store_.consumeCode(address, hash)) return refuse(texts::wrongCode);
  return {};
}

Result<std::string> Accounts::signup(const SignupForm& form) {
  // A mobile number wins when the form has both; the email is then ignored.
  const bool byMobile = !form.mobile.empty();
  const std::string& address = byMobile ? form.mobile : form.email;
  if (address.empty()) return refuse(texts::badName);
  if (byMobile && !isMobile(address)) return refuse(texts::badMobile);
  if (!byMobile && !isEmail(address)) return refuse(texts::badEmail);
  // Mistakes in the form are refused before useCode, so that they do not use up the code.
  if (!passwordFollowsRule(form.password)) return refuse(texts::passwordRule);
  if (form.terms != "true") return refuse(texts::acceptTerms);
  // Only the holder of the address's code learns that it has an account.
  if (const auto used = useCode(address, form.code); !used) return used.refusal();
  if (store_.customerByName(address)) return refuse(texts::nameTaken);
  const auto hash = passwords_.hash(form.password);
  if (!hash) return hash.refusal();
  // The name can be taken between the lookup above and this insert, so a missing id is answered
  // the same way.
  const auto id = store_.createCustomer({address, "", "", *hash, "", "", clock_()});
  if (!id) return refuse(texts::nameTaken);
  return issueToken(*id);
}

Result<std::string> Accounts::resetPassword(const std::string& name, const std::string& code,
                                            const std::string& password) {
  if (!isAccountName(name)) return refuse(texts::badName);
  if (!passwordFollowsRule(password)) return refuse(texts::passwordRule);
  // A name without an account is answered as a wrong code, in the same
  // steps, so the reply tells nothing about which names have accounts.
  if (const auto used = useCode(name, code); !used) return used.refusal();
  const auto customer = store_.customerByName(name);
  if (!customer) return refuse(texts::wrongCode);
  const auto hash = passwords_.hash(password);
  if (!hash) return hash.refusal();
  // Order matters: the old tokens are revoked before the new one is issued, or the revocation
  // would take the new one too.
  store_.setPasswordHash(customer->id, *hash);
  store_.revokeTokens(customer->id);
  if (rules_.tokensRevoked) rules_.tokensRevoked(customer->id);
  return issueToken(customer->id);
}

Result<store::Customer> Accounts::info(CustomerId customer) {
  auto record = store_.customerById(customer);
  if (!record) return refuse(texts::signInFirst, state::signInMissing);
  return std::move(*record);
}

Result<std::string> Accounts::signInByProvider(const ProviderUser& user) {
  auto customer = store_.customerByProvider(user.provider, user.id);
  if (!customer) {
    store::NewCustomer fresh;
    // The provider prefix, as in "google:123", keeps equal ids of two providers apart. Nickname
    // and picture are set here, at creation, and a later sign-in through this method does not
    // refresh them.
    fresh.name = user.provider + ":" + user.id;
    fresh.nickname = user.nickname;
    fresh.thumb = user.picture;
    fresh.provider = user.provider;
    fresh.providerUserId = user.id;
    fresh.createdAt = clock_();
    store_.createCustomer(fresh);  // may lose a race with the same user's other return
    customer = store_.customerByProvider(user.provider, user.id);
    if (!customer) return refuse(texts::providerFailed);
  }
  return issueToken(customer->id);
}

}  // namespace kelvo::service::accounts
