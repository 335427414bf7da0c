// Bad input to every operation: a clear envelope, never a 500, and no record changed.
#include <gtest/gtest.h>

#include "service/support/service_fixture.h"

namespace kelvo::testing {
namespace {

// The bytes 0xff and 0xfe cannot occur anywhere in valid UTF-8, so this address is malformed text
// although it begins like an ordinary URL.
const std::string kNotUtf8 = "http://127.0.0.1/\xff\xfe";

TEST(BadInput, EveryOperationAnswersAnEnvelope) {
  ServiceFixture fixture;
  // Stands in for the real parser with a fixed record, so the valid request below produces a job
  // without depending on a video site.
  fixture.parseWith([](service::CustomerId, const std::string&) { return nlohmann::ordered_json({{"title", "t"}}); });
  fixture.start();
  const std::string token = fixture.signUp("13800138000", "abc123");
  // The one valid job. Together with the account signed up above, it is the state the checks at
  // the end compare against.
  fixture.post("/client/parse/video", {{"url", "http://127.0.0.1/ok"}, {"jobId", "1"}}, token);

  const std::string huge(512 * 1024, 'x');
  struct Case {
    std::string path;
    Fields fields;
  };
  // Requests carry a valid token, so the refusals are not about a missing sign-in. The mobile
  // number 138001380001 has one digit too many, and the line break in the address would split a
  // mail header. The page number has 20 digits and exceeds the largest 64-bit value,
  // 18446744073709551615. The data "[1,2]" is valid JSON but an array, and "2x" starts with a
  // digit, which a lenient number parser would accept.
  const std::vector<Case> posts = {
      {"/client/customer/login", {{"name", "13800138000"}, {"password", huge}}},
      {"/client/customer/login", {{"name", "\xff@\xfe.com"}, {"password", "abc123"}}},
      {"/client/customer/send/sms/code", {{"mobile", "138001380001"}}},
      {"/client/customer/send/sms/code", {{"mobile", "1380013800\xff"}}},
      {"/client/customer/send/mail/code", {{"email", "ab@cde\xff"}}},
      {"/client/customer/send/mail/code", {{"email", "ab@cd\ne.com"}}},
      {"/client/customer/signup", {{"mobile", "13800138000"}, {"email", "a@b.cd"}, {"code", ""}, {"password", "abc123"}, {"terms", "true"}}},
      {"/client/customer/signup", {{"email", "new@example.com"}, {"code", huge}, {"password", "abc123"}, {"terms", "true"}}},
      {"/client/customer/reset/password", {{"name", "13800138000"}, {"code", "12345"}, {"password", "zz9zz9"}}},
      {"/client/customer/reset/password", {{"name", ""}, {"code", ""}, {"password", ""}}},
      {"/client/parse/video", {{"url", kNotUtf8}, {"jobId", "x"}}},
      {"/client/parse/video/native/sync", {{"url", kNotUtf8}, {"jobId", "1"}, {"data", "{}"}}},
      {"/client/parse/video/native/sync", {{"url", "http://127.0.0.1/a"}, {"jobId", "1"}, {"data", "[1,2]"}}},
      {"/client/customer/job/page", {{"pageNo", "99999999999999999999"}, {"pageSize", "20"}}},
      {"/client/customer/job/page", {{"status", "2x"}}},
  };
  for (const auto& c : posts) {
    const Reply reply = fixture.post(c.path, c.fields, token);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.state(), 1) << c.path << " " << reply.body.substr(0, 200);
    EXPECT_TRUE(reply.message().is_string()) << c.path;
  }
  // These identifiers are a stray byte once decoded, a negative number, a number in exponent form
  // and an empty value. The delete requests matter most, because the job counted at the end must
  // survive them.
  for (const std::string path : {"/client/customer/job/get?id=%FF", "/client/customer/job/delete?id=-1",
                                 "/client/customer/job/get?id=1e3", "/client/customer/job/delete?id="}) {
    const Reply reply = fixture.get(path, token);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.state(), 1) << path;
  }

  // Nothing changed: the password, the one job, no new account.
  EXPECT_EQ(fixture.post("/client/customer/login", {{"name", "13800138000"}, {"password", "abc123"}}).state(), 0);
  // The refused sign-ups made nobody: their names sign in no better than one never used.
  const Reply nobody = fixture.post("/client/customer/login", {{"name", "never@example.com"}, {"password", "abc123"}});
  EXPECT_EQ(nobody.state(), 1) << nobody.body;
  for (const std::string name : {"a@b.cd", "new@example.com"}) {
    const Reply login = fixture.post("/client/customer/login", {{"name", name}, {"password", "abc123"}});
    EXPECT_EQ(login.state(), 1) << name << " " << login.body;
    // The same text as for a name never used shows that no account exists; a state of 1 alone
    // could also mean a wrong password.
    EXPECT_EQ(login.message(), nobody.message()) << name;
  }
  const Reply list = fixture.post("/client/customer/job/page", {{"status", "2"}, {"pageNo", "1"}, {"pageSize", "20"}}, token);
  ASSERT_EQ(list.state(), 0) << list.body;
  // A count of 1 rules out both a job added by a refused request and the loss of the original one.
  EXPECT_EQ(list.message()["count"], 1);
}

TEST(BadInput, AStoredJobWithStrayBytesStillLists) {
  ServiceFixture fixture;
  // The byte 0xc3 opens a two-byte UTF-8 sequence that is never completed. nlohmann::json throws
  // by default when it serializes such a string, so one bad title could otherwise make the whole
  // list fail.
  fixture.parseWith([](service::CustomerId, const std::string&) { return nlohmann::ordered_json({{"title", "caf\xc3"}}); });
  fixture.start();
  const std::string token = fixture.signUp("13800138000");
  fixture.post("/client/parse/video", {{"url", "http://127.0.0.1/a"}, {"jobId", "1"}}, token);
  const Reply list = fixture.post("/client/customer/job/page", {{"pageNo", "1"}, {"pageSize", "20"}}, token);
  ASSERT_EQ(list.state(), 0) << list.body;
  EXPECT_EQ(list.message()["count"], 1);
}

TEST(BadInput, AnUnreachableSmsProviderRefusesAndAllowsAnotherTry) {
  // Points at loopback port 1, where no provider is expected to listen, so the send fails at the
  // connection rather than with an error status.
  ServiceFixture fixture([](service::ServiceOptions& o) { o.delivery.smsWebhook = "http://127.0.0.1:1/sms"; });
  fixture.start();
  const Reply first = fixture.post("/client/customer/send/sms/code", {{"mobile", "13800138000"}});
  EXPECT_EQ(first.state(), 1);
  EXPECT_NE(first.message().get<std::string>().find("could not be sent"), std::string::npos);
  // The failed send does not hold the address for a minute.
  const Reply second = fixture.post("/client/customer/send/sms/code", {{"mobile", "13800138000"}});
  // The text is checked, not just the state, because a request to wait would also be a refusal.
  EXPECT_NE(second.message().get<std::string>().find("could not be sent"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::testing
