// Every refusal the service writes in an envelope reads in the language the
// request names (`lang`, "cn" or "en"), whichever operation answers it.
#include <gtest/gtest.h>

#include "service/result.h"
#include "service/support/service_fixture.h"
#include "service/texts.h"

namespace kelvo::testing {
namespace {

// Collects one refusal of each kind from a running service and compares its message with what
// service::say gives for the same text and language. A table pairs each request with the text it
// should meet, and one loop asks every row in both languages, so another refusal needs only
// another row. The rows that must get past sign-in share the token of one account. Two refusals
// stay outside the table: an unreadable form, and a parser's own, which needs a second fixture
// with a replaced parser.
TEST(Texts, RefusalsFollowTheRequestsLanguage) {
  ServiceFixture fixture;
  fixture.start();
  const std::string token = fixture.signUp("13800138000", "abc123");
  struct Case {
    const char* what;
    // Takes the language so that one row can be asked twice. The lambdas hold the fixture and the
    // token by reference, so both must outlive the table.
    std::function<Reply(const std::string& lang)> ask;
    service::Text text;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [&](const std::string& lang) {
         // The account exists and the password is one digit off "abc123", so the password is what
         // gets refused.
         return fixture.post("/client/customer/login", {{"lang", lang}, {"name", "13800138000"}, {"password", "abc124"}});
       },
       service::texts::wrongPassword},
      {"a parse where the service has no yt-dlp yet",
       [&](const std::string& lang) {
         return fixture.post("/client/parse/video", {{"lang", lang}, {"url", "https://site.test/v"}, {"jobId", "1"}}, token);
       },
       service::texts::cannotParseYet},
      {"no such operation",
       [&](const std::string& lang) { return fixture.get("/client/no/such/operation?lang=" + lang, token); },
       service::texts::noSuchOperation},
      {"an operation asked with the wrong method",
       [&](const std::string& lang) { return fixture.post("/client/customer/in/china", {{"lang", lang}}); },
       service::texts::wrongMethod},
      {"a job id that is none", [&](const std::string& lang) {
         // Signed in, so that the refusal is about the id and not the missing sign-in.
         return fixture.get("/client/customer/job/get?id=abc&lang=" + lang, token);
       }, service::texts::badJobId},
      {"no sign-in", [&](const std::string& lang) { return fixture.get("/client/customer/get/info?lang=" + lang); },
       service::texts::signInFirst},
      {"a page of a foreign origin", [&](const std::string& lang) {
         return ServiceFixture::convert(
             fixture.client().Get("/api/v1/client/customer/in/china?lang=" + lang, {{"Origin", "http://evil.example"}}));
       }, service::texts::originRefused},
  };
  for (const auto& c : cases) {
    for (const std::string lang : {"cn", "en"}) {
      const Reply reply = c.ask(lang);
      EXPECT_EQ(reply.message(), service::say(c.text, lang)) << c.what << " (" << lang << "): " << reply.body;
    }
  }

  // A form that cannot be read is refused in the language of the query, which could.
  for (const std::string lang : {"cn", "en"}) {
    // "zz" are not hex digits, so "%zz" breaks the form's decoding.
    const Reply reply = ServiceFixture::convert(fixture.client().Post("/api/v1/client/customer/login?lang=" + lang,
                                                                      "name=%zz", "application/x-www-form-urlencoded"));
    // The reason is put into the outer text, so both parts have to be in the same language.
    EXPECT_EQ(reply.message(), service::say(service::texts::badForm, lang, service::say(service::texts::brokenEscape, lang)))
        << reply.body;
  }

  // The parser's own refusals are said in the request's language.
  ServiceFixture parsing;
  // Stands in for the real parser and refuses whatever it is given, so the answer needs no yt-dlp.
  parsing.parseWith([](service::CustomerId, const std::string&) -> service::Result<nlohmann::ordered_json> {
    return service::refuse(service::texts::linkUnreadable);
  });
  parsing.start();
  const std::string parsingToken = parsing.signUp("13800138000", "abc123");
  for (const std::string lang : {"cn", "en"}) {
    EXPECT_EQ(parsing.post("/client/parse/video", {{"lang", lang}, {"url", "https://site.test/v"}}, parsingToken).message(),
              service::say(service::texts::linkUnreadable, lang));
  }
}

}  // namespace
}  // namespace kelvo::testing
