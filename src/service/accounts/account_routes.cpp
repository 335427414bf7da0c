#include "service/accounts/account_routes.h"

#include <optional>
#include <string>

#include "service/accounts/sign_in_pages.h"
#include "service/accounts/signed_in.h"
#include "service/api_path.h"
#include "service/texts.h"

namespace kelvo::service::accounts {
namespace {

using http::Pace;
using http::Request;
using http::Response;

// What WeChat's QR widget on the page sends as `state`: the program's
// application identifier, a short run of letters, digits, "-" and "_" (never
// as long as the states the service issues, so a used one stays refused).
bool isApplicationIdentifier(const std::string& text) {
  if (text.empty() || text.size() > 32) return false;
  for (const char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// A code sent: `message` null, or `message.code` where the answer may carry it.
Response codeAnswer(const Result<std::optional<std::string>>& sent, const Request& request) {
  return Response::json(envelopeOf(sent, request.lang(), [](const std::optional<std::string>& code) {
    return code ? nlohmann::ordered_json{{"code", *code}} : nlohmann::ordered_json();
  }));
}

// A fresh sign-in token as the page reads it: `message.token`.
Response tokenAnswer(const Result<std::string>& token, const Request& request) {
  return Response::json(envelopeOf(token, request.lang(), [](const std::string& t) {
    return nlohmann::ordered_json{{"token", t}};
  }));
}

void addPasswordAndCodeRoutes(http::Router& r, const AccountRooms& rooms) {
  Accounts& accounts = rooms.accounts;
  // Beside the envelope, `google` says whether Google sign-in is set up here,
  // so the page offers no button that leads nowhere.
  r.add("GET", api("/client/customer/in/china"), [&accounts, google = rooms.google.configured()](const Request&) {
    Response response = Response::json(Envelope::ok(accounts.inChina()));
    response.body.insert(response.body.size() - 1, std::string(",\"google\":") + (google ? "true" : "false"));
    return response;
  });
  r.add("GET", api("/client/customer/get/info"),
        signedIn(rooms.tokens, [&accounts](CustomerId id, const Request& q) {
          return envelopeOf(accounts.info(id), q.lang(), customerRecord);
        }));
  // Sign-in, sign-up and reset wait for a password hash (a few run at once):
  // a pool of their own, so guesses hold up neither the quick operations nor parses.
  r.add("POST", api("/client/customer/login"), [&accounts](const Request& q) {
    return tokenAnswer(accounts.login(q.field("name"), q.field("password"), q.client), q);
  }, Pace::passwords);
  // Codes go out through a mail server or a provider's address.
  r.add("POST", api("/client/customer/send/sms/code"), [&accounts](const Request& q) {
    return codeAnswer(accounts.sendCode(Channel::sms, q.field("mobile"), q.client), q);
  }, Pace::waits);
  r.add("POST", api("/client/customer/send/mail/code"), [&accounts](const Request& q) {
    return codeAnswer(accounts.sendCode(Channel::mail, q.field("email"), q.client), q);
  }, Pace::waits);
  r.add("POST", api("/client/customer/signup"), [&accounts](const Request& q) {
    const SignupForm form{q.field("mobile"), q.field("email"), q.field("code"), q.field("password"), q.field("terms")};
    return tokenAnswer(accounts.signup(form), q);
  }, Pace::passwords);
  r.add("POST", api("/client/customer/reset/password"), [&accounts](const Request& q) {
    return tokenAnswer(accounts.resetPassword(q.field("name"), q.field("code"), q.field("password")), q);
  }, Pace::passwords);
}

void addProviderRoutes(http::Router& r, const AccountRooms& rooms) {
  // Each start of a provider sign-in writes a row kept for a day, and needs no
  // account: counted per client address.
  const auto admitStart = [&attempts = rooms.attempts, rule = limits::signInStartsRule(rooms.attemptLimits)](
                              const Request& request) { return attempts.count(rule, request.client); };
  const http::AccessRules& access = rooms.access;

  // WeChat: the sign-in frame. Without `code` it starts the flow; the
  // provider's return then posts the envelope (the token as `message`) to the
  // page. The page's QR widget sends the application identifier as `state`:
  // the envelope goes only to the page's own origins, so that state needs no
  // more than its form.
  r.add("GET", api("/client/customer/login/weixin/iframe"), [&wechat = rooms.wechat, &access, admitStart](const Request& q) {
    if (!wechat.configured()) return shortPage(say(texts::wechatNotSetUp, q.lang()));
    if (q.query.first("code") == std::nullopt && q.query.first("state") == std::nullopt) {
      if (!admitStart(q)) return shortPage(say(texts::tooManySignInStarts, q.lang()), 429);
      return Response::redirect(wechat.start("").location);
    }
    const auto applicationIdentifier = [](const std::string& state) -> std::optional<std::string> {
      if (!isApplicationIdentifier(state)) return std::nullopt;
      return std::string();
    };
    const auto done = wechat.finish(q.field("code"), q.field("state"), applicationIdentifier);
    if (!done) return postToPage(envelopeOf(done.refusal(), q.lang()), access.origins());
    return postToPage(Envelope::ok(done->token), access.origins());
  }, Pace::waits);
  // Google: the page leaves for Google with `state` = its own origin and this
  // address as the return; the return sends the web view to that origin's
  // "/google" with the token. Only the service's allowed page origins are
  // accepted as a state, and nothing else is ever redirected to. Without
  // `code`, a state that is an allowed origin starts the flow from here.
  r.add("GET", api("/client/customer/google/login/iframe"), [&google = rooms.google, &access, admitStart](const Request& q) {
    if (!google.configured()) return shortPage(say(texts::googleNotSetUp, q.lang()));
    const auto pageOrigin = [&access](const std::string& state) -> std::optional<std::string> {
      if (!access.originAllowed(state)) return std::nullopt;
      return state;
    };
    if (q.query.first("code") == std::nullopt) {
      const auto origin = pageOrigin(q.field("state"));
      if (!origin) return shortPage(say(texts::pageMayNotSignIn, q.lang()), 400);
      // The person turned Google down: back to the page, which shows Login.
      if (q.query.first("error") != std::nullopt) return Response::redirect(*origin + "/google");
      if (!admitStart(q)) return shortPage(say(texts::tooManySignInStarts, q.lang()), 429);
      return Response::redirect(google.start(*origin).location);
    }
    const auto done = google.finish(q.field("code"), q.field("state"), pageOrigin);
    if (!done) return shortPage(say(done.refusal(), q.lang()), 400);
    return Response::redirect(done->returnTo + "/google?token=" + done->token);
  }, Pace::waits);
}

}  // namespace

void addAccountRoutes(http::Router& router, const AccountRooms& rooms) {
  addPasswordAndCodeRoutes(router, rooms);
  addProviderRoutes(router, rooms);
}

}  // namespace kelvo::service::accounts
