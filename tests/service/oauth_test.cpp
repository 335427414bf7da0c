// Provider sign-ins (Google, WeChat) against a provider stand-in on 127.0.0.1.
#include <regex>

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace kelvo::testing {
namespace {

// Runs the Google and WeChat sign-ins over HTTP, with ProviderStandIn answering the service's
// token and profile requests. A sign-in takes two calls to the same path: the start is answered
// with a redirect that carries a fresh state, and the return brings that state back together with
// a code. Google's return ends in a redirect to the page with a token, WeChat's in an HTML page
// that holds an envelope for the page. The fixture allows kPage as the only page origin.
constexpr const char* kPage = "http://127.0.0.1:5000";

// Grants a token for the code "good" and knows one user.
class ProviderStandIn {
 public:
  ProviderStandIn() {
    standIn_.server().Post("/token", [](const httplib::Request& req, httplib::Response& res) {
      // Code, client secret and grant type must all be right, so a successful sign-in also proves
      // that the service sends its configured secret.
      if (req.get_param_value("code") != "good" || req.get_param_value("client_secret") != "s3cret" ||
          req.get_param_value("grant_type") != "authorization_code") {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      res.set_content(R"({"access_token":"at-1","openid":"wx-open-1"})", "application/json");
    });
    standIn_.server().Get("/profile", [](const httplib::Request& req, httplib::Response& res) {
      // Accepts only the access token handed out by /token, which ties the two requests together.
      if (req.get_header_value("Authorization") != "Bearer at-1") {
        res.status = 401;
        return;
      }
      res.set_content(R"({"sub":"user-42","name":"Ada","picture":"https://example.invalid/a.png"})", "application/json");
    });
    standIn_.start();
  }
  service::accounts::ProviderSettings settings() const {
    // No route is registered for /authorize: the tests read that address from the redirect and
    // never follow it.
    return {"client-1", "s3cret", standIn_.base() + "/authorize", standIn_.base() + "/token", standIn_.base() + "/profile"};
  }

 private:
  StandIn standIn_;
};

std::string queryValue(const std::string& url, const std::string& name) {
  // The leading [?&] keeps "state" from matching the tail of a longer name. The name goes into the
  // pattern unescaped, so it must hold no regex characters, and the value is returned without
  // percent-decoding.
  const std::regex pattern("[?&]" + name + "=([^&]*)");
  std::smatch match;
  return std::regex_search(url, match, pattern) ? match[1].str() : std::string();
}

class OAuth : public ::testing::Test {
 protected:
  OAuth()
      : fixture([this](service::ServiceOptions& o) {
          o.google = provider.settings();
          o.wechat = provider.settings();
          o.pageOrigins = {kPage};
        }) {
    fixture.start();
  }
  // Must be declared before fixture, whose construction calls provider.settings().
  ProviderStandIn provider;
  ServiceFixture fixture;
};

TEST_F(OAuth, GoogleReturnSendsThePageItsToken) {
  // On the start call, state names the page's origin; on the return call, the same parameter
  // carries the value that the service issued.
  const Reply start = fixture.get(std::string("/client/customer/google/login/iframe?state=") + kPage);
  ASSERT_EQ(start.status, 302) << start.body;
  const std::string authorize = start.header("Location");
  EXPECT_TRUE(authorize.starts_with(provider.settings().authorizeUrl + "?")) << authorize;
  EXPECT_EQ(queryValue(authorize, "client_id"), "client-1");
  const std::string state = queryValue(authorize, "state");
  ASSERT_EQ(state.size(), 64u);

  const Reply back = fixture.get("/client/customer/google/login/iframe?code=good&state=" + state);
  ASSERT_EQ(back.status, 302) << back.body;
  const std::string location = back.header("Location");
  ASSERT_TRUE(location.starts_with(std::string(kPage) + "/google?token=")) << location;
  const std::string token = queryValue(location, "token");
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
  // A new state was fetched because the first one is used up. The same profile must lead to the
  // same customer id, not to a second account.
  const std::string second = queryValue(fixture.get("/client/customer/google/login/iframe?code=good&state=" + again)
                                            .header("Location"), "token");
  EXPECT_EQ(fixture.get("/client/customer/get/info", second).message()["id"], info.message()["id"]);
}

TEST_F(OAuth, GoogleRefusals) {
  // A state the service never issued.
  const Reply forged = fixture.get("/client/customer/google/login/iframe?code=good&state=" + std::string(64, 'a'));
  // The forged value has the 64 characters of a real state, so its length alone does not give it
  // away.
  EXPECT_EQ(forged.status, 400);
  EXPECT_FALSE(forged.headers.contains("Location"));
  EXPECT_NE(forged.body.find("not valid"), std::string::npos);
  // A start for a page origin that may not use the service.
  EXPECT_EQ(fixture.get("/client/customer/google/login/iframe?state=http://evil.example").status, 400);
  // The provider refuses the code.
  const std::string state = queryValue(fixture.get(std::string("/client/customer/google/login/iframe?state=") + kPage)
                                           .header("Location"), "state");
  const Reply refused = fixture.get("/client/customer/google/login/iframe?code=bad&state=" + state);
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.headers.contains("Location"));
}

nlohmann::json postedEnvelope(const std::string& html) {
  const std::regex pattern("var text = (\"[^\\n]*\");");
  std::smatch match;
  // Gives a JSON null when the page holds no such script line.
  if (!std::regex_search(html, match, pattern)) return nullptr;
  // Parsed twice because the script holds a string literal whose content is itself JSON:
  // "{\"state\":0}" first becomes the text {"state":0}, then the object.
  return nlohmann::json::parse(nlohmann::json::parse(match[1].str()).get<std::string>());
}

TEST_F(OAuth, WeChatFramePostsTheEnvelopeToThePage) {
  const Reply start = fixture.get("/client/customer/login/weixin/iframe");
  ASSERT_EQ(start.status, 302);
  const std::string state = queryValue(start.header("Location"), "state");
  const Reply back = fixture.get("/client/customer/login/weixin/iframe?code=good&state=" + state);
  // Unlike Google's return, success is a 200 page rather than a redirect, and the token travels as
  // the envelope's message.
  ASSERT_EQ(back.status, 200);
  EXPECT_NE(back.body.find(kPage), std::string::npos);
  const nlohmann::json envelope = postedEnvelope(back.body);
  ASSERT_EQ(envelope["state"], 0) << back.body;
  EXPECT_EQ(fixture.get("/client/customer/get/info", envelope["message"].get<std::string>()).state(), 0);

  const Reply wrongState = fixture.get("/client/customer/login/weixin/iframe?code=good&state=1024");
  const nlohmann::json refused = postedEnvelope(wrongState.body);
  // A state that was never issued is also reported through the envelope, with state 1 and a text,
  // so the page can read the refusal the same way as a success.
  EXPECT_EQ(refused["state"], 1);
  EXPECT_TRUE(refused["message"].is_string());
}

TEST(OAuthNotSetUp, BothOperationsSaySoAndOtherSignInsWork) {
  // Built without provider settings, so neither sign-in is configured.
  ServiceFixture fixture;
  fixture.start();
  const Reply google = fixture.get("/client/customer/google/login/iframe?code=x&state=y");
  // The answer is a plain 200 with an explanation, even though this request already looks like a
  // return with code and state.
  EXPECT_EQ(google.status, 200);
  EXPECT_NE(google.body.find("not set up"), std::string::npos);
  const Reply wechat = fixture.get("/client/customer/login/weixin/iframe");
  EXPECT_NE(wechat.body.find("not set up"), std::string::npos);
  EXPECT_FALSE(fixture.signUp("13800138000").empty());
}

}  // namespace
}  // namespace kelvo::testing
