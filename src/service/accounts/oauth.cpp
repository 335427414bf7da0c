#include "service/accounts/oauth.h"

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "net/http_client.h"
#include "service/accounts/secrets.h"
#include "service/input/client_json.h"
#include "service/texts.h"

namespace kelvo::service::accounts {
namespace {

constexpr std::int64_t kStateSeconds = 10 * 60;

std::string firstText(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  }
  return {};
}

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
  auto* document = std::get_if<nlohmann::json>(&parsed);
  return document && document->is_object() ? std::move(*document) : nlohmann::json();
}

}  // namespace

std::string urlEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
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

OAuthSignIn::OAuthSignIn(Accounts& accounts, std::string provider, ProviderSettings settings, std::string redirectUri)
    : accounts_(accounts), provider_(std::move(provider)), settings_(std::move(settings)),
      redirectUri_(std::move(redirectUri)) {}

Redirect OAuthSignIn::start(const std::string& returnTo) {
  const std::string state = newToken();
  accounts_.store().putOAuthState({state, provider_, returnTo, accounts_.now() + kStateSeconds});
  const char joiner = settings_.authorizeUrl.find('?') == std::string::npos ? '?' : '&';
  return {settings_.authorizeUrl + joiner + "response_type=code&client_id=" + urlEncode(settings_.clientId) +
          "&redirect_uri=" + urlEncode(redirectUri_) + "&scope=" + urlEncode(provider_ == "wechat" ? "snsapi_login" : "openid email profile") +
          "&state=" + urlEncode(state)};
}

std::variant<SignedIn, Envelope> OAuthSignIn::finish(const std::string& code, const std::string& state,
                                                     const std::string& lang) {
  const auto issued = state.empty() ? std::nullopt : accounts_.store().takeOAuthState(state);
  if (!issued || issued->provider != provider_ || issued->expiresAt <= accounts_.now()) {
    return Envelope::refused(say(texts::providerStateWrong, lang));
  }
  if (code.empty()) return Envelope::refused(say(texts::providerFailed, lang));

  const std::string form = "grant_type=authorization_code&code=" + urlEncode(code) +
                           "&client_id=" + urlEncode(settings_.clientId) +
                           "&client_secret=" + urlEncode(settings_.clientSecret) +
                           "&redirect_uri=" + urlEncode(redirectUri_);
  const nlohmann::json grant = fetchJson(settings_.tokenUrl, &form,
                                         {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"});
  const std::string accessToken = grant.is_object() ? firstText(grant, {"access_token"}) : std::string();
  if (accessToken.empty()) return Envelope::refused(say(texts::providerFailed, lang));

  std::string profileUrl = settings_.profileUrl;
  const std::string openId = firstText(grant, {"openid"});
  if (!openId.empty()) {
    profileUrl += (profileUrl.find('?') == std::string::npos ? "?" : "&");
    profileUrl += "access_token=" + urlEncode(accessToken) + "&openid=" + urlEncode(openId);
  }
  const nlohmann::json profile =
      fetchJson(profileUrl, nullptr, {"Authorization: Bearer " + accessToken, "Accept: application/json"});
  const std::string userId = profile.is_object() ? firstText(profile, {"sub", "unionid", "openid", "id"}) : std::string();
  if (userId.empty()) return Envelope::refused(say(texts::providerFailed, lang));

  auto customer = accounts_.store().customerByProvider(provider_, userId);
  if (!customer) {
    store::NewCustomer fresh;
    fresh.name = provider_ + ":" + userId;
    fresh.nickname = firstText(profile, {"name", "nickname"});
    fresh.thumb = firstText(profile, {"picture", "headimgurl"});
    fresh.provider = provider_;
    fresh.providerUserId = userId;
    fresh.createdAt = accounts_.now();
    accounts_.store().createCustomer(fresh);  // may lose a race with the same user's other return
    customer = accounts_.store().customerByProvider(provider_, userId);
    if (!customer) return Envelope::refused(say(texts::providerFailed, lang));
  }
  return SignedIn{accounts_.issueToken(customer->id), issued->returnTo};
}

}  // namespace kelvo::service::accounts
