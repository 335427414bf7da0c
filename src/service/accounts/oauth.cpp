/*
 * Signs a customer in through an outside provider by the authorisation-code flow. `start` stores a
 * fresh state and builds the provider's address around it; `finish` settles the state first, then
 * trades the code for an access token and the token for a profile, and hands the resulting user to
 * `Accounts`. WeChat takes its own branch in both, since its parameter names, requests and error
 * replies differ. A failed exchange comes back as null JSON or an empty optional, which `finish`
 * turns into a refusal.
 */
#include "service/accounts/oauth.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "net/http_client.h"
#include "service/accounts/secrets.h"
#include "service/input/client_json.h"
#include "service/texts.h"

namespace kelvo::service::accounts {
namespace {

// A state lives ten minutes: one issued at 1000 expires at 1600 and is refused from that second
// on.
constexpr std::int64_t kStateSeconds = 10 * 60;

// Takes the first key that holds a non-empty string or an integer, so the order of `keys` is the
// order of preference. An integer becomes its decimal text: for "sub" then "id", an empty `sub`
// and an `id` of 42 give "42". Nothing usable gives an empty string, which the callers test for
// where they need a value.
std::string firstText(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  }
  return {};
}

// A null `postBody` makes this a GET, otherwise a POST. A transport error, a status other than
// 200, unparsable text and JSON that is not an object all give null, so callers need only test
// `is_object()`.
nlohmann::json fetchJson(const std::string& url, const std::string* postBody, std::vector<std::string> headers) {
  net::GetOptions options;
  options.connectTimeoutSeconds = 10;
  options.stallSeconds = 20;
  options.headers = std::move(headers);
  std::string reply;
  const net::GetResult result =
      postBody ? net::postText(url, options, *postBody, reply) : net::getText(url, options, reply);
  if (!result.ok || result.status != 200) {
    log::error("service: provider request failed: " + (result.ok ? "status " + std::to_string(result.status) : result.error));
    return nullptr;
  }
  auto parsed = input::parseClientJson(reply);
  return parsed && parsed->is_object() ? *std::move(parsed) : nlohmann::json();
}

// No answer, or WeChat's refusal (status 200 with a non-zero `errcode`).
bool refusedByWechat(const nlohmann::json& reply) {
  if (!reply.is_object()) return true;
  const auto error = reply.find("errcode");
  // A reply without `errcode` passes, as does the integer 0; any other value, even the text "0",
  // counts as a refusal.
  if (error == reply.end() || (error->is_number_integer() && error->get<std::int64_t>() == 0)) return false;
  log::error("service: WeChat refused: " + firstText(reply, {"errcode"}) + " " + firstText(reply, {"errmsg"}));
  return true;
}

}  // namespace

std::string urlEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // A plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and index
    // outside `hex`. As unsigned it splits into 12 and 3, giving "%C3".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
        u == '.' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

OAuthSignIn::OAuthSignIn(Accounts& accounts, store::SignInStates& states, std::string provider,
                         ProviderSettings settings, std::string redirectUri)
    : accounts_(accounts),
      states_(states),
      provider_(std::move(provider)),
      settings_(std::move(settings)),
      redirectUri_(std::move(redirectUri)) {}

bool OAuthSignIn::isWechat() const { return provider_ == "wechat"; }

Redirect OAuthSignIn::start(const std::string& returnTo) {
  const std::string state = newToken();
  states_.putOAuthState({state, provider_, returnTo, accounts_.now() + kStateSeconds});
  // An address configured with a query of its own is extended with "&"; one without starts its
  // query with "?".
  const char joiner = settings_.authorizeUrl.find('?') == std::string::npos ? '?' : '&';
  if (isWechat()) {
    // WeChat's QR sign-in names the application `appid` and wants its own fragment last.
    return {settings_.authorizeUrl + joiner + "appid=" + urlEncode(settings_.clientId) +
            "&redirect_uri=" + urlEncode(redirectUri_) + "&response_type=code&scope=snsapi_login&state=" +
            urlEncode(state) + "#wechat_redirect"};
  }
  return {settings_.authorizeUrl + joiner + "response_type=code&client_id=" + urlEncode(settings_.clientId) +
          "&redirect_uri=" + urlEncode(redirectUri_) + "&scope=" + urlEncode("openid email profile") +
          "&state=" + urlEncode(state)};
}

Result<SignedIn> OAuthSignIn::finish(const std::string& code, const std::string& state, const PageState& pageState) {
  std::optional<std::string> returnTo;
  // A state found in the store is judged by its record alone: if it was issued for another
  // provider or has expired, it is refused and not offered to `pageState`. Only an empty or
  // unknown state reaches the page's check, when the caller gave one.
  if (const auto issued = state.empty() ? std::nullopt : states_.takeOAuthState(state)) {
    if (issued->provider == provider_ && issued->expiresAt > accounts_.now()) returnTo = issued->returnTo;
  } else if (pageState) {
    returnTo = pageState(state);
  }
  if (!returnTo) return refuse(texts::providerStateWrong);
  if (code.empty()) return refuse(texts::providerFailed);

  const auto user = isWechat() ? exchangeWithWechat(code) : exchange(code);
  // `exchange` does not check the identifier itself, so a profile with neither `sub` nor `id` is
  // stopped here, before it reaches the accounts.
  if (!user || user->id.empty()) return refuse(texts::providerFailed);

  auto token = accounts_.signInByProvider(*user);
  if (!token) return token.refusal();
  return SignedIn{*std::move(token), *returnTo};
}

// OAuth 2.0 as Google follows it: the code is posted with the client's secret
// and the same return address; the profile is read with the bearer token.
std::optional<ProviderUser> OAuthSignIn::exchange(const std::string& code) const {
  const std::string form = "grant_type=authorization_code&code=" + urlEncode(code) +
                           "&client_id=" + urlEncode(settings_.clientId) +
                           "&client_secret=" + urlEncode(settings_.clientSecret) +
                           "&redirect_uri=" + urlEncode(redirectUri_);
  const nlohmann::json grant = fetchJson(settings_.tokenUrl, &form,
                                         {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"});
  const std::string accessToken = grant.is_object() ? firstText(grant, {"access_token"}) : std::string();
  if (accessToken.empty()) return std::nullopt;
  const nlohmann::json profile =
      fetchJson(settings_.profileUrl, nullptr, {"Authorization: Bearer " + accessToken, "Accept: application/json"});
  if (!profile.is_object()) return std::nullopt;
  return ProviderUser{provider_, firstText(profile, {"sub", "id"}), firstText(profile, {"name"}), firstText(profile, {"picture"})};
}

// WeChat's own exchange: both steps are GETs with the values in the query, and
// a refusal comes back as status 200 with `errcode` and `errmsg`.
std::optional<ProviderUser> OAuthSignIn::exchangeWithWechat(const std::string& code) const {
  const auto withQuery = [](const std::string& base, const std::string& query) {
    return base + (base.find('?') == std::string::npos ? '?' : '&') + query;
  };
  const nlohmann::json grant =
      fetchJson(withQuery(settings_.tokenUrl, "appid=" + urlEncode(settings_.clientId) + "&secret=" +
                                                  urlEncode(settings_.clientSecret) + "&code=" + urlEncode(code) +
                                                  "&grant_type=authorization_code"),
                nullptr, {"Accept: application/json"});
  if (refusedByWechat(grant)) return std::nullopt;
  const std::string accessToken = firstText(grant, {"access_token"});
  const std::string openId = firstText(grant, {"openid"});
  if (accessToken.empty() || openId.empty()) return std::nullopt;
  const nlohmann::json profile = fetchJson(
      withQuery(settings_.profileUrl, "access_token=" + urlEncode(accessToken) + "&openid=" + urlEncode(openId)),
      nullptr, {"Accept: application/json"});
  if (refusedByWechat(profile)) return std::nullopt;
  // The union id, when the application has one, is the same person across the
  // operator's applications; the open id is this application's alone.
  std::string id = firstText(profile, {"unionid"});
  // The profile's union id is preferred, then the one in the token reply. The open id was checked
  // as non-empty above, so `id` cannot end up empty.
  if (id.empty()) id = firstText(grant, {"unionid"});
  if (id.empty()) id = openId;
  return ProviderUser{provider_, id, firstText(profile, {"nickname"}), firstText(profile, {"headimgurl"})};
}

}  // namespace kelvo::service::accounts
