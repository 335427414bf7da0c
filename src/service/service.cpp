#include "service/service.h"

#include <algorithm>
#include <stdexcept>

#include "log/log.h"
#include "service/accounts/secrets.h"
#include "service/input/client_json.h"
#include "service/store/open_store.h"
#include "service/texts.h"

namespace kelvo::service {
namespace {

using http::Request;
using http::Response;
using http::Pace;

std::string api(std::string_view path) { return std::string(kApiPath) + std::string(path); }

// Text safe to place inside a <script> element as a JS string literal.
std::string scriptString(const std::string& text) {
  std::string json = jsonText(nlohmann::json(text));
  std::string out;
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Response shortPage(const std::string& text, unsigned status = 200) {
  return Response::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>kelvo</title></head><body><p>" +
                            htmlEscape(text) + "</p></body></html>",
                        status);
}

// The WeChat return frame hands the envelope to the page that holds it; only
// the page's own origins can receive it.
Response postToPage(const Envelope& envelope, const std::vector<std::string>& origins) {
  nlohmann::json targets = origins;
  return Response::html(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>kelvo</title></head><body><script>\n"
      "(function () {\n"
      "  var text = " + scriptString(envelope.text()) + ";\n"
      "  var origins = JSON.parse(" + scriptString(jsonText(targets)) + ");\n"
      "  var to = window.parent && window.parent !== window ? window.parent : window.opener;\n"
      "  if (!to) return;\n"
      "  for (var i = 0; i < origins.length; i++) { try { to.postMessage(text, origins[i]); } catch (e) {} }\n"
      "})();\n"
      "</script></body></html>");
}

std::string randomJobId() {
  // 18 digits from the token's random hex.
  const std::string hex = accounts::newToken();
  std::string id;
  for (const char c : hex) {
    if (c >= '0' && c <= '9') id += c;
    if (id.size() == 18) break;
  }
  while (id.size() < 18) id += '0';
  return id;
}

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

bool isJobId(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Service::Service(ServiceOptions options)
    : options_(std::move(options)), access_(std::make_shared<http::AccessRules>()) {
  if (options_.database.empty()) throw std::runtime_error("no database given");
  if (!options_.clock) options_.clock = systemNow;
  store_ = store::openStore(options_.database);
  delivery_ = accounts::makeCodeDelivery(options_.delivery);
  passwords_ = std::make_unique<accounts::PasswordGate>(options_.passwordWork);
  attempts_ = std::make_unique<limits::AttemptCounter>(*store_, options_.clock);
  accounts::AccountRules rules;
  rules.createOnSignIn = options_.embedded && options_.createAccountOnSignIn;
  rules.codeInAnswer = options_.embedded;
  rules.inChina = options_.inChina;
  rules.attempts = options_.attempts;
  rules.tokensRevoked = options_.tokensRevoked;
  accounts_ = std::make_unique<accounts::Accounts>(*store_, *delivery_, *passwords_, *attempts_, rules,
                                                   options_.clock);
  history_ = std::make_unique<history::History>(*store_, options_.clock, options_.recordsPerCustomer);
  limiter_ = std::make_unique<limits::RateLimiter>(
      *store_, limits::PerMinute{options_.parseLimit, options_.mergeLimit}, options_.clock);
  parsesAtOnce_ = std::make_unique<limits::AtOnce>(static_cast<std::size_t>(std::max(0, options_.parsesPerCustomer)));
  access_->allowOrigins(options_.pageOrigins);
  try {
    access_->trustProxies(http::TrustedProxies(options_.trustedProxies));
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(std::string("trusted proxies: ") + error.what());
  }
  addRoutes();
}

Service::~Service() { stop(); }

void Service::setParse(ParseFunction parse) { parse_ = std::move(parse); }
void Service::setOuterRoutes(OuterRoutes routes) { outer_ = std::move(routes); }

http::Server& Service::server() {
  if (!server_) {
    // The password pool is the gate's size: as many threads as hashes run at
    // once, and as many queued as may wait for one.
    http::ServerLimits limits = options_.limits;
    limits.passwordThreads = std::max(1, options_.passwordWork.atOnce);
    limits.passwordQueueLimit = static_cast<std::size_t>(std::max(0, options_.passwordWork.waiting));
    server_ = std::make_unique<http::Server>([this](const Request& r) { return route(r); }, access_, limits);
    server_->setPaces([this](std::string_view method, std::string_view path) { return router_.paceOf(method, path); });
  }
  return *server_;
}

void Service::setUpgradeHandler(http::UpgradeHandler handler) { server().setUpgradeHandler(std::move(handler)); }

std::string Service::start() {
  std::string error = server().listen(options_.listenAddress, options_.port);
  if (!error.empty() && options_.fallBackToFreePort && options_.port != 0) {
    log::error("service: " + error + "; taking a free port");
    error = server_->listen(options_.listenAddress, 0);
  }
  if (!error.empty()) return error;
  if (options_.embedded) access_->requireLoopbackHost(server_->port());
  const std::string base = publicBase();
  google_ = std::make_unique<accounts::OAuthSignIn>(*accounts_, *store_, *store_, "google", options_.google,
                                                    base + api("/client/customer/google/login/iframe"));
  wechat_ = std::make_unique<accounts::OAuthSignIn>(*accounts_, *store_, *store_, "wechat", options_.wechat,
                                                    base + api("/client/customer/login/weixin/iframe"));
  return {};
}

void Service::stop() {
  if (server_) server_->stop();
}

int Service::port() const { return server_ ? server_->port() : 0; }

std::string Service::publicBase() const {
  if (!options_.publicBase.empty()) {
    std::string base = options_.publicBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return "http://" + options_.listenAddress + ":" + std::to_string(port());
}

void Service::allowPageOrigins(std::vector<std::string> origins) { access_->allowOrigins(std::move(origins)); }

std::variant<CustomerId, Envelope> Service::customerOf(const Request& request) {
  return accounts_->resolve(request.bearerToken(), request.lang());
}

std::function<std::optional<CustomerId>(const std::string&)> Service::tokenResolver() {
  return [this](const std::string& token) { return accounts_->customerOfToken(token); };
}

Response Service::route(const Request& request) { return router_.handle(request); }

// Each start of a provider sign-in writes a row kept for a day, and needs no
// account: counted per client address.
bool Service::admitSignInStart(const Request& request) {
  return attempts_->count(limits::signInStartsRule(options_.attempts), request.client);
}

void Service::addRoutes() {
  using accounts::Channel;
  auto& r = router_;
  // Operations that need a signed-in customer get one, or answer the re-sign-in state.
  const auto signedIn = [this](auto operation) {
    return [this, operation](const Request& request) {
      auto who = customerOf(request);
      if (auto* refusal = std::get_if<Envelope>(&who)) return Response::json(*refusal);
      return Response::json(operation(std::get<CustomerId>(who), request));
    };
  };

  // Beside the envelope, `google` says whether Google sign-in is set up here,
  // so the page offers no button that leads nowhere.
  r.add("GET", api("/client/customer/in/china"), [this](const Request&) {
    Response response = Response::json(accounts_->inChina());
    response.body.insert(response.body.size() - 1,
                         std::string(",\"google\":") + (google_ && google_->configured() ? "true" : "false"));
    return response;
  });
  r.add("GET", api("/client/customer/get/info"),
        signedIn([this](CustomerId id, const Request& q) { return accounts_->info(id, q.lang()); }));
  // Sign-in, sign-up and reset wait for a password hash (a few run at once):
  // a pool of their own, so guesses hold up neither the quick operations nor parses.
  r.add("POST", api("/client/customer/login"), [this](const Request& q) {
    return Response::json(accounts_->login(q.field("name"), q.field("password"), q.client, q.lang()));
  }, Pace::passwords);
  // Codes go out through a mail server or a provider's address.
  r.add("POST", api("/client/customer/send/sms/code"), [this](const Request& q) {
    return Response::json(accounts_->sendCode(Channel::sms, q.field("mobile"), q.client, q.lang()));
  }, Pace::waits);
  r.add("POST", api("/client/customer/send/mail/code"), [this](const Request& q) {
    return Response::json(accounts_->sendCode(Channel::mail, q.field("email"), q.client, q.lang()));
  }, Pace::waits);
  r.add("POST", api("/client/customer/signup"), [this](const Request& q) {
    const accounts::SignupForm form{q.field("mobile"), q.field("email"), q.field("code"), q.field("password"),
                                    q.field("terms")};
    return Response::json(accounts_->signup(form, q.lang()));
  }, Pace::passwords);
  r.add("POST", api("/client/customer/reset/password"), [this](const Request& q) {
    return Response::json(accounts_->resetPassword(q.field("name"), q.field("code"), q.field("password"), q.lang()));
  }, Pace::passwords);

  // WeChat: the sign-in frame. Without `code` it starts the flow; the
  // provider's return then posts the envelope (the token as `message`) to the
  // page. The page's QR widget sends the application identifier as `state`:
  // the envelope goes only to the page's own origins, so that state needs no
  // more than its form.
  r.add("GET", api("/client/customer/login/weixin/iframe"), [this](const Request& q) {
    if (!wechat_ || !wechat_->configured()) return shortPage(say(texts::wechatNotSetUp, q.lang()));
    if (q.query.first("code") == std::nullopt && q.query.first("state") == std::nullopt) {
      if (!admitSignInStart(q)) return shortPage(say(texts::tooManySignInStarts, q.lang()), 429);
      return Response::redirect(wechat_->start("").location);
    }
    const auto applicationIdentifier = [](const std::string& state) -> std::optional<std::string> {
      if (!isApplicationIdentifier(state)) return std::nullopt;
      return std::string();
    };
    auto outcome = wechat_->finish(q.field("code"), q.field("state"), q.lang(), applicationIdentifier);
    if (auto* refusal = std::get_if<Envelope>(&outcome)) return postToPage(*refusal, access_->origins());
    return postToPage(Envelope::ok(std::get<accounts::SignedIn>(outcome).token), access_->origins());
  }, Pace::waits);
  // Google: the page leaves for Google with `state` = its own origin and this
  // address as the return; the return sends the web view to that origin's
  // "/google" with the token. Only the service's allowed page origins are
  // accepted as a state, and nothing else is ever redirected to. Without
  // `code`, a state that is an allowed origin starts the flow from here.
  r.add("GET", api("/client/customer/google/login/iframe"), [this](const Request& q) {
    if (!google_ || !google_->configured()) return shortPage(say(texts::googleNotSetUp, q.lang()));
    const auto pageOrigin = [this](const std::string& state) -> std::optional<std::string> {
      if (!access_->originAllowed(state)) return std::nullopt;
      return state;
    };
    if (q.query.first("code") == std::nullopt) {
      const auto origin = pageOrigin(q.field("state"));
      if (!origin) return shortPage(say(texts::pageMayNotSignIn, q.lang()), 400);
      // The person turned Google down: back to the page, which shows Login.
      if (q.query.first("error") != std::nullopt) return Response::redirect(*origin + "/google");
      if (!admitSignInStart(q)) return shortPage(say(texts::tooManySignInStarts, q.lang()), 429);
      return Response::redirect(google_->start(*origin).location);
    }
    auto outcome = google_->finish(q.field("code"), q.field("state"), q.lang(), pageOrigin);
    if (auto* refusal = std::get_if<Envelope>(&outcome)) return shortPage(refusal->message.get<std::string>(), 400);
    const auto& done = std::get<accounts::SignedIn>(outcome);
    return Response::redirect(done.returnTo + "/google?token=" + done.token);
  }, Pace::waits);

  r.add("POST", api("/client/parse/video"), signedIn([this](CustomerId id, const Request& q) {
          const std::string url = q.field("url");
          if (url.empty() || !isUtf8(url)) return Envelope::refused(say(texts::linkNeeded, q.lang()));
          if (url.size() > input::kMaxLinkBytes) return Envelope::refused(say(texts::linkTooLong, q.lang()));
          if (!parse_) {
            return Envelope::refused(say(texts::cannotParseYet, q.lang()));
          }
          // Checked before the per-minute count, so a refusal here costs the customer none of it.
          const auto running = parsesAtOnce_->enter(id);
          if (!running) return Envelope::refused(say(texts::parsesUnderWay, q.lang()));
          if (!admit(id, limits::Kind::parse)) return Envelope::refused(say(texts::tooManyParses, q.lang()));
          const std::string jobId = isJobId(q.field("jobId")) ? q.field("jobId") : randomJobId();
          Envelope outcome = parse_(id, url, q.lang());
          history_->recordParse(id, jobId, url, outcome);
          return outcome;
        }), Pace::waits);
  // The page's own parse, kept in History: counted as a parse, so syncs
  // cannot fill History faster than parses could.
  r.add("POST", api("/client/parse/video/native/sync"), signedIn([this](CustomerId id, const Request& q) {
          if (!admit(id, limits::Kind::parse)) return Envelope::refused(say(texts::tooManyParses, q.lang()));
          const std::string jobId = isJobId(q.field("jobId")) ? q.field("jobId") : randomJobId();
          return history_->syncParse(id, jobId, q.field("url"), q.field("data"), q.lang());
        }));
  r.add("POST", api("/client/customer/job/page"), signedIn([this](CustomerId id, const Request& q) {
          return history_->page(id, {q.field("status"), q.field("serviceCode"), q.field("pageNo"), q.field("pageSize")},
                                q.lang());
        }));
  r.add("GET", api("/client/customer/job/get"),
        signedIn([this](CustomerId id, const Request& q) { return history_->get(id, q.field("id"), q.lang()); }));
  r.add("GET", api("/client/customer/job/delete"),
        signedIn([this](CustomerId id, const Request& q) { return history_->remove(id, q.field("id"), q.lang()); }));

  // Registration points of the routes outside the API path: the merge, file,
  // subtitle and cover parts plug their handlers in with setOuterRoutes().
  const auto outer = [](http::Handler OuterRoutes::*member, Service* self) {
    return [member, self](const Request& q) {
      const http::Handler& handler = self->outer_.*member;
      if (!handler) return Response::json(Envelope::refused(say(texts::noSuchOperation, q.lang())), 404);
      return handler(q);
    };
  };
  r.add("GET", "/video_merge", outer(&OuterRoutes::videoMerge, this));
  r.addPrefix("GET", "/files/", outer(&OuterRoutes::files, this));
  r.add("GET", "/video_parse/download/vtt", outer(&OuterRoutes::subtitle, this), Pace::fetches);
  r.add("GET", "/dimg", outer(&OuterRoutes::cover, this), Pace::fetches);
}

}  // namespace kelvo::service
