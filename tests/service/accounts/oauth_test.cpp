// Provider sign-ins (Google, WeChat) against a provider stand-in on 127.0.0.1.
#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "service/support/service_fixture.h"

namespace kelvo::testing {
namespace {

// The one page origin the OAuth fixture allows. Tests pass it as the state of a sign-in the page
// begins, and expect it again at the front of the redirect that carries the token.
constexpr const char* kPage = "http://127.0.0.1:5000";

// Takes both providers' parts. Google's: the code "good" is posted for a
// token, the profile read with it as bearer. WeChat's: both steps are GETs with
// everything in the query, and a refusal is status 200 with `errcode`.
class ProviderStandIn {
 public:
  ProviderStandIn() {
    standIn_.server().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the checks, so a refused exchange shows up in seen() as well, together
      // with the return address it used.
      remember("token " + req.get_param_value("redirect_uri"));
      if (req.get_param_value("code") != "good" || req.get_param_value("client_secret") != "s3cret" ||
          req.get_param_value("grant_type") != "authorization_code") {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      res.set_content(R"({"access_token":"at-1"})", "application/json");
    });
    standIn_.server().Get("/profile", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer at-1") {
        res.status = 401;
        return;
      }
      res.set_content(R"({"sub":"user-42","name":"Ada","picture":"https://example.invalid/a.png"})", "application/json");
    });
    standIn_.server().Get("/sns/oauth2/access_token", [](const httplib::Request& req, httplib::Response& res) {
      // A refusal here sets no status, so it goes out as 200 and the service can recognise it only
      // by errcode in the body.
      if (req.get_param_value("appid") != "client-1" || req.get_param_value("secret") != "s3cret" ||
          req.get_param_value("code") != "good" || req.get_param_value("grant_type") != "authorization_code") {
        res.set_content(R"({"errcode":40029,"errmsg":"invalid code"})", "text/plain");
        return;
      }
      res.set_content(R"({"access_token":"wx-at","expires_in":7200,"refresh_token":"r","openid":"wx-open-1","scope":"snsapi_login"})",
                      "text/plain");
    });
    standIn_.server().Get("/sns/userinfo", [](const httplib::Request& req, httplib::Response& res) {
      // Both the token and the openid from the previous answer are required, unlike the Google
      // profile, which needs the bearer token alone.
      if (req.get_param_value("access_token") != "wx-at" || req.get_param_value("openid") != "wx-open-1") {
        res.set_content(R"({"errcode":40003,"errmsg":"invalid openid"})", "text/plain");
        return;
      }
      res.set_content(R"({"openid":"wx-open-1","nickname":"小明","headimgurl":"https://example.invalid/w.png","unionid":"wx-union-1"})",
                      "text/plain");
    });
    standIn_.start();
  }
  // Client identifier, secret, then the authorize, token and profile addresses. No route answers
  // /authorize, because the tests only read the redirect that points to it and never follow it.
  service::accounts::ProviderSettings google() const {
    return {"client-1", "s3cret", standIn_.base() + "/authorize", standIn_.base() + "/token", standIn_.base() + "/profile"};
  }
  service::accounts::ProviderSettings wechat() const {
    return {"client-1", "s3cret", standIn_.base() + "/connect/qrconnect", standIn_.base() + "/sns/oauth2/access_token",
            standIn_.base() + "/sns/userinfo"};
  }
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void remember(std::string what) {
    const std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  std::mutex mutex_;
  std::vector<std::string> seen_;
  // Declared last so that it is destroyed first: its handlers use mutex_ and seen_ through the
  // captured this.
  StandIn standIn_;
};

std::string queryValue(const std::string& url, const std::string& name) {
  const std::regex pattern("[?&]" + name + "=([^&]*)");
  std::smatch match;
  return std::regex_search(url, match, pattern) ? match[1].str() : std::string();
}

class OAuth : public ::testing::Test {
 protected:
  // The options take their addresses from provider, which must already be running because its base
  // address is part of them.
  OAuth()
      : fixture([this](service::ServiceOptions& o) {
          o.google = provider.google();
          o.wechat = provider.wechat();
          o.pageOrigins = {kPage};
        }) {
    fixture.start();
  }
  // Must stay above fixture: members are constructed in declaration order, and the service is
  // configured from this one. On teardown the service goes first, while the provider is still
  // there.
  ProviderStandIn provider;
  ServiceFixture fixture;
};

TEST_F(OAuth, GoogleReturnSendsThePageItsToken) {
  // With provider settings present the google flag is true; the page uses it to decide whether to
  // offer that sign-in.
  EXPECT_EQ(fixture.get("/client/customer/in/china").json, (nlohmann::json{{"state", 0}, {"message", false}, {"google", true}}));
  const Reply start = fixture.get(std::string("/client/customer/google/login/iframe?state=") + kPage);
  ASSERT_EQ(start.status, 302) << start.body;
  const std::string authorize = start.header("Location");
  EXPECT_TRUE(authorize.starts_with(provider.google().authorizeUrl + "?")) << authorize;
  EXPECT_EQ(queryValue(authorize, "client_id"), "client-1");
  const std::string state = queryValue(authorize, "state");
  // The page's origin went in as state, but what leaves for the provider is a 64-character value
  // issued by the service, which the return request below must bring back.
  ASSERT_EQ(state.size(), 64u);

  const Reply back = fixture.get("/client/customer/google/login/iframe?code=good&state=" + state);
  ASSERT_EQ(back.status, 302) << back.body;
  const std::string location = back.header("Location");
  ASSERT_TRUE(location.starts_with(std::string(kPage) + "/google?token=")) << location;
  const std::string token = queryValue(location, "token");
  // The token from the redirect is used as a session here, which shows that it belongs to an
  // account filled from the provider's profile: "Ada" is the name /profile returns.
  const Reply info = fixture.get("/client/customer/get/info", token);
  ASSERT_EQ(info.state(), 0);
  EXPECT_EQ(info.message()["nickname"], "Ada");

  // The same state does not work twice.
  const Reply replay = fixture.get("/client/customer/google/login/iframe?code=good&state=" + state);
  EXPECT_EQ(replay.status, 400);
  EXPECT_FALSE(replay.headers.contains("Location"));

  // The same provider user signs in to the same account.
  const std::string again = queryValue(fixture.get(std::string("/client/customer/google/login/iframe?state=") + kPage)
                                           .header("Location"), "state");
  const std::string second = queryValue(fixture.get("/client/customer/google/login/iframe?code=good&state=" + again)
                                            .header("Location"), "token");
  EXPECT_EQ(fixture.get("/client/customer/get/info", second).message()["id"], info.message()["id"]);
}

// The page leaves for Google itself, with its own origin as `state` and the
// service's return address; Google comes back with that state untouched.
TEST_F(OAuth, GoogleReturnToAFlowThePageStartedTrustsOnlyAllowedOrigins) {
  const std::string returnAddress = fixture.service().publicBase() + "/api/v1/client/customer/google/login/iframe";
  const Reply back = fixture.get(std::string("/client/customer/google/login/iframe?code=good&state=") + kPage);
  ASSERT_EQ(back.status, 302) << back.body;
  const std::string location = back.header("Location");
  ASSERT_TRUE(location.starts_with(std::string(kPage) + "/google?token=")) << location;
  EXPECT_EQ(fixture.get("/client/customer/get/info", queryValue(location, "token")).message()["nickname"], "Ada");
  // The code is exchanged with the return address the page gave Google.
  EXPECT_EQ(provider.seen().back(), "token " + returnAddress);

  struct Case {
    const char* what;
    std::string query;
    int status;
    std::string location;  // "" : none
  };
  // Apart from the row that tests a refused code, rows with a code send "good", so their 400 has
  // to come from the state. Turning the provider down is no failure for an allowed page: the
  // person goes back to /google without a token. For another origin the same answer gets no
  // redirect, since that would send the browser to an address the caller chose.
  const std::vector<Case> cases = {
      {"an origin the service does not serve", "code=good&state=http://evil.example", 400, ""},
      {"an allowed origin with a path added", std::string("code=good&state=") + kPage + "/x", 400, ""},
      {"no state", "code=good", 400, ""},
      {"the provider refuses the code", std::string("code=bad&state=") + kPage, 400, ""},
      {"the person turned Google down", std::string("error=access_denied&state=") + kPage, 302,
       std::string(kPage) + "/google"},
      {"turned down, for a page the service does not serve", "error=access_denied&state=http://evil.example", 400, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = fixture.get("/client/customer/google/login/iframe?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    // Rows without a redirect compare with an empty string, which is what header gives here when
    // Location is missing.
    EXPECT_EQ(reply.header("Location"), c.location) << c.what;
  }
}

TEST_F(OAuth, GoogleRefusals) {
  // A state the service never issued.
  const Reply forged = fixture.get("/client/customer/google/login/iframe?code=good&state=" + std::string(64, 'a'));
  // The forged state has the 64 characters of a real one, so its length cannot be what gives it
  // away.
  EXPECT_EQ(forged.status, 400);
  EXPECT_FALSE(forged.headers.contains("Location"));
  EXPECT_NE(forged.body.find("not valid"), std::string::npos);
  // A start for a page origin that may not use the service.
  EXPECT_EQ(fixture.get("/client/customer/google/login/iframe?state=http://evil.example").status, 400);
  // The provider refuses the code.
  const std::string state = queryValue(fixture.get(std::string("/client/customer/google/login/iframe?state=") + kPage)
                                           .header("Location"), "state");
  // The state was issued just above and not yet used, which leaves the code as the only thing to
  // refuse.
  const Reply refused = fixture.get("/client/customer/google/login/iframe?code=bad&state=" + state);
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.headers.contains("Location"));
}

// Extracts the envelope from the script in the returned page. It is encoded twice, so it is parsed
// twice: the first parse turns the quoted script literal into plain text, the second reads that
// text as JSON. A line holding "{\"state\":0}" in quotes thus yields an object whose state is 0. A
// page without the line yields null.
nlohmann::json postedEnvelope(const std::string& html) {
  const std::regex pattern("var text = (\"[^\\n]*\");");
  std::smatch match;
  if (!std::regex_search(html, match, pattern)) return nullptr;
  return nlohmann::json::parse(nlohmann::json::parse(match[1].str()).get<std::string>());
}

TEST_F(OAuth, WeChatFramePostsTheEnvelopeToThePage) {
  // Started by the service: WeChat's QR address with the service's own state.
  const Reply start = fixture.get("/client/customer/login/weixin/iframe");
  ASSERT_EQ(start.status, 302);
  const std::string authorize = start.header("Location");
  // The comparison fixes the parameter order too: appid has to come directly after the question
  // mark.
  EXPECT_TRUE(authorize.starts_with(provider.wechat().authorizeUrl + "?appid=client-1&")) << authorize;
  EXPECT_TRUE(authorize.ends_with("#wechat_redirect")) << authorize;
  // The address ends in #wechat_redirect, and queryValue reads up to the next &, so without this
  // cut the fragment could end up in the state.
  const std::string state = queryValue(authorize.substr(0, authorize.find('#')), "state");
  const Reply back = fixture.get("/client/customer/login/weixin/iframe?code=good&state=" + state);
  ASSERT_EQ(back.status, 200);
  // The page must name the allowed origin, the window the envelope is meant for.
  EXPECT_NE(back.body.find(kPage), std::string::npos);
  const nlohmann::json envelope = postedEnvelope(back.body);
  ASSERT_EQ(envelope["state"], 0) << back.body;
  // On success the envelope's message is the session token itself, used here the way the page
  // would use it.
  const Reply info = fixture.get("/client/customer/get/info", envelope["message"].get<std::string>());
  ASSERT_EQ(info.state(), 0);
  EXPECT_EQ(info.message()["nickname"], "小明");
  EXPECT_EQ(info.message()["thumb"], "https://example.invalid/w.png");

  // Started by the page's QR widget, whose state is the application identifier:
  // the same WeChat user reaches the same account.
  const Reply fromWidget = fixture.get("/client/customer/login/weixin/iframe?code=good&state=1024");
  const nlohmann::json second = postedEnvelope(fromWidget.body);
  ASSERT_EQ(second["state"], 0) << fromWidget.body;
  EXPECT_EQ(fixture.get("/client/customer/get/info", second["message"].get<std::string>()).message()["id"],
            info.message()["id"]);

  struct Case {
    const char* what;
    std::string query;
  };
  // The script state arrives decoded as markup, and the 33 digits test length alone, since digits
  // as such are accepted in 1024. The reused state was spent by the first return in this test, so
  // these rows depend on running after it.
  const std::vector<Case> refusals = {
      {"WeChat refuses the code", "code=bad&state=1024"},
      {"a state no page sends", "code=good&state=%3Cscript%3E"},
      {"a state too long to be an identifier", "code=good&state=" + std::string(33, '7')},
      {"the service's state used twice", "code=good&state=" + state},
      {"no code", "state=1024"},
  };
  for (const auto& c : refusals) {
    const Reply reply = fixture.get("/client/customer/login/weixin/iframe?" + c.query);
    const nlohmann::json refused = postedEnvelope(reply.body);
    // A refusal is still delivered as a posted envelope, with state 1 and a text, so the page
    // embedding the frame learns the outcome.
    EXPECT_EQ(refused["state"], 1) << c.what << ": " << reply.body;
    EXPECT_TRUE(refused["message"].is_string()) << c.what;
  }
}

// Without provider settings the sign-in addresses still answer, with a readable text instead of an
// error status for Google, and sign-up by mobile number keeps working.
TEST(OAuthNotSetUp, BothOperationsSaySoAndOtherSignInsWork) {
  ServiceFixture fixture;
  fixture.start();
  // The in/china answer tells the page not to offer Google.
  EXPECT_EQ(fixture.get("/client/customer/in/china").json, (nlohmann::json{{"state", 0}, {"message", false}, {"google", false}}));
  // The code and state are arbitrary: the answer has to be about the missing setup, not about
  // these values.
  const Reply google = fixture.get("/client/customer/google/login/iframe?code=x&state=y");
  EXPECT_EQ(google.status, 200);
  EXPECT_NE(google.body.find("not set up"), std::string::npos);
  const Reply wechat = fixture.get("/client/customer/login/weixin/iframe");
  EXPECT_NE(wechat.body.find("not set up"), std::string::npos);
  EXPECT_FALSE(fixture.signUp("13800138000").empty());
}

}  // namespace
}  // namespace kelvo::testing
