// Accounts through real HTTP: sign-in, codes, sign-up, reset, tokens.
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/support/service_fixture.h"

namespace kelvo::testing {
namespace {

// Runs the account endpoints of a live service over HTTP and judges each step by the reply's
// state: 0 for success, 1 for a refusal, 10002 or 10005 for a token that no longer gets in. Codes
// are read back from the fixture's message sender, and time moves when a test calls advance, so
// nothing waits for real. Order matters: a number must wait sixty seconds between codes, and a
// code has to be requested before the sign-up or reset that spends it.
constexpr const char* kMobile = "13800138000";

// GoogleTest builds a new object for each test, so accounts, codes and clock shifts don't carry
// over from one to the next. Tests that need other options construct their own ServiceFixture,
// since options are given at construction, before start.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override { fixture.start(); }
  ServiceFixture fixture;
};

TEST_F(Accounts, SignUpThenSignInThenInfo) {
  const std::string token = fixture.signUp(kMobile, "abc123");
  EXPECT_EQ(token.size(), 64u);

  const Reply info = fixture.get("/client/customer/get/info", token);
  ASSERT_EQ(info.state(), 0) << info.body;
  EXPECT_EQ(info.message()["name"], kMobile);
  EXPECT_TRUE(info.message()["id"].is_number_integer());
  // A new account's unset profile fields are empty strings, not null or absent.
  EXPECT_EQ(info.message()["nickname"], "");
  EXPECT_EQ(info.message()["thumb"], "");

  const Reply login = fixture.post("/client/customer/login", {{"name", kMobile}, {"password", "abc123"}});
  ASSERT_EQ(login.state(), 0) << login.body;
  EXPECT_NE(login.message()["token"], token);  // every sign-in gets its own token
}

TEST_F(Accounts, SignInRefusals) {
  fixture.signUp(kMobile, "abc123");
  // The last entry sends no fields at all, which must be refused like empty ones.
  const std::vector<Fields> refused = {
      {{"name", kMobile}, {"password", "abc124"}},
      {{"name", "13900139000"}, {"password", "abc123"}},  // no such account; the standalone way never makes one
      {{"name", kMobile}, {"password", ""}},
      {{"name", ""}, {"password", "abc123"}},
      {},
  };
  for (const auto& fields : refused) {
    const Reply reply = fixture.post("/client/customer/login", fields);
    // A refusal still travels as HTTP 200; the state and a non-empty text in the message carry the
    // outcome.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.state(), 1) << reply.body;
    EXPECT_TRUE(reply.message().is_string());
    EXPECT_FALSE(reply.message().get<std::string>().empty());
  }
}

TEST_F(Accounts, ForcedReSignInStates) {
  const std::string token = fixture.signUp(kMobile);
  EXPECT_EQ(fixture.get("/client/customer/get/info").state(), 10002);
  // This token has the right length but was never issued, and gets the same state as sending none.
  EXPECT_EQ(fixture.get("/client/customer/get/info", std::string(64, 'a')).state(), 10002);
  EXPECT_EQ(fixture.get("/client/customer/get/info", token).state(), 0);
  // 144 hours are 518,400 seconds. The token still works at 518,399 and is refused at exactly
  // 518,400, so the lifetime's end is exclusive. The successful reads on the way don't extend it,
  // or the last check would pass.
  fixture.advance(144 * 3600 - 1);
  EXPECT_EQ(fixture.get("/client/customer/get/info", token).state(), 0);
  fixture.advance(1);
  EXPECT_EQ(fixture.get("/client/customer/get/info", token).state(), 10005);
}

TEST_F(Accounts, CodeRulesAddressesAndResendWait) {
  // Ten digits are one too few; the next number has eleven but starts with 12, which is refused
  // too.
  EXPECT_EQ(fixture.post("/client/customer/send/sms/code", {{"mobile", "1380013800"}}).state(), 1);
  EXPECT_EQ(fixture.post("/client/customer/send/sms/code", {{"mobile", "12800138000"}}).state(), 1);
  EXPECT_EQ(fixture.post("/client/customer/send/mail/code", {{"email", "a b@c.d"}}).state(), 1);
  EXPECT_EQ(fixture.post("/client/customer/send/mail/code", {{"email", "no-at-sign"}}).state(), 1);
  // Refused numbers must not reach the sender, where a message would already have gone out.
  EXPECT_EQ(fixture.sms().sent(), 0);

  const std::string first = fixture.codeFor(kMobile);
  ASSERT_EQ(first.size(), 6u);
  for (const char c : first) EXPECT_TRUE(c >= '0' && c <= '9');
  // At 59 seconds a resend is refused and at 60 it goes through. The refused request doesn't
  // restart the wait, otherwise the second one would fail as well.
  fixture.advance(59);
  EXPECT_EQ(fixture.post("/client/customer/send/sms/code", {{"mobile", kMobile}}).state(), 1);
  EXPECT_EQ(fixture.sms().sent(), 1);
  fixture.advance(1);
  EXPECT_EQ(fixture.post("/client/customer/send/sms/code", {{"mobile", kMobile}}).state(), 0);
  EXPECT_EQ(fixture.sms().sent(), 2);
}

// The defaults make a valid sign-up for kMobile, so a caller changes just the field it wants
// refused. It returns the whole reply and checks nothing itself, which lets several threads call
// it and compare states afterwards.
Reply signUpWith(ServiceFixture& f, const std::string& code, const std::string& password = "abc123",
                 const std::string& terms = "true") {
  return f.post("/client/customer/signup",
                {{"mobile", kMobile}, {"code", code}, {"password", password}, {"terms", terms}, {"cid", "1"}});
}

TEST_F(Accounts, SignUpRefusalsLeaveNoAccount) {
  // One code serves every attempt below, which is how the last line can show that refusals over
  // other fields leave it usable.
  const std::string code = fixture.codeFor(kMobile);
  EXPECT_EQ(signUpWith(fixture, code, "abcdef").state(), 1);   // letters only
  EXPECT_EQ(signUpWith(fixture, code, "123456").state(), 1);   // digits only
  EXPECT_EQ(signUpWith(fixture, code, "abc_123").state(), 1);  // not a letter or digit
  EXPECT_EQ(signUpWith(fixture, code, "abc123", "false").state(), 1);
  EXPECT_EQ(fixture.post("/client/customer/signup", {{"code", code}, {"password", "abc123"}, {"terms", "true"}}).state(), 1);
  // The right password failing here shows that no refused attempt left an account behind.
  EXPECT_EQ(fixture.post("/client/customer/login", {{"name", kMobile}, {"password", "abc123"}}).state(), 1);
  // None of those used the code up.
  EXPECT_EQ(signUpWith(fixture, code).state(), 0);
}

TEST_F(Accounts, UsedExpiredAndSixthTryCodes) {
  {  // a used code does not work twice
    // These blocks share one account and one clock, so their order matters: this sign-up creates
    // the account that the later resets act on.
    const std::string code = fixture.codeFor(kMobile);
    ASSERT_EQ(signUpWith(fixture, code).state(), 0);
    const Reply again = fixture.post("/client/customer/reset/password",
                                     {{"name", kMobile}, {"code", code}, {"password", "xyz789"}, {"cid", "1"}});
    EXPECT_EQ(again.state(), 1);
  }
  {  // expired after ten minutes
    fixture.advance(60);
    const std::string code = fixture.codeFor(kMobile);
    // Exactly 600 seconds after sending, the code is already too old. This also covers the resend
    // wait, so the next block asks for a new code without advancing.
    fixture.advance(600);
    const Reply late = fixture.post("/client/customer/reset/password",
                                    {{"name", kMobile}, {"code", code}, {"password", "xyz789"}});
    EXPECT_EQ(late.state(), 1);
  }
  {  // five wrong tries, then even the right code is refused
    const std::string code = fixture.codeFor(kMobile);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(fixture.post("/client/customer/reset/password",
                             {{"name", kMobile}, {"code", wrong(code)}, {"password", "xyz789"}}).state(), 1);
    }
    // The sixth try carries the right code and still fails, so the five wrong ones have spent the
    // code itself.
    EXPECT_EQ(fixture.post("/client/customer/reset/password",
                           {{"name", kMobile}, {"code", code}, {"password", "xyz789"}}).state(), 1);
  }
  {  // four wrong tries leave the fifth to the right code
    // A new code starts with its own five tries. Wrong codes are also counted per address across
    // resends: five above and four here make nine, under the ten that lock an address.
    fixture.advance(60);
    const std::string code = fixture.codeFor(kMobile);
    for (int i = 0; i < 4; ++i) {
      fixture.post("/client/customer/reset/password", {{"name", kMobile}, {"code", wrong(code)}, {"password", "xyz789"}});
    }
    EXPECT_EQ(fixture.post("/client/customer/reset/password",
                           {{"name", kMobile}, {"code", code}, {"password", "xyz789"}}).state(), 0);
  }
  // The old password must stop working once the reset succeeds, not merely be joined by the new
  // one.
  EXPECT_EQ(fixture.post("/client/customer/login", {{"name", kMobile}, {"password", "abc123"}}).state(), 1);
  EXPECT_EQ(fixture.post("/client/customer/login", {{"name", kMobile}, {"password", "xyz789"}}).state(), 0);
}

TEST_F(Accounts, ResetRevokesEarlierTokensAndSignsIn) {
  const std::string before = fixture.signUp(kMobile);
  // Moves past the wait between codes to one number; without it the reset code could be refused.
  fixture.advance(60);
  const std::string code = fixture.codeFor(kMobile);
  const Reply reset = fixture.post("/client/customer/reset/password",
                                   {{"name", kMobile}, {"code", code}, {"password", "new1234"}, {"cid", "1"}});
  ASSERT_EQ(reset.state(), 0) << reset.body;
  const std::string after = reset.message()["token"];
  // A revoked token gets 10005, the state an expired one gets, rather than the 10002 of a token
  // never issued.
  EXPECT_EQ(fixture.get("/client/customer/get/info", before).state(), 10005);
  EXPECT_EQ(fixture.get("/client/customer/get/info", after).state(), 0);
}

TEST_F(Accounts, ResetOfUnknownAccountIsRefused) {
  // A code is sent even to a number without an account, so the refusal below comes from the
  // missing account and not from a bad code.
  const std::string code = fixture.codeFor("13900139000");
  EXPECT_EQ(fixture.post("/client/customer/reset/password",
                         {{"name", "13900139000"}, {"code", code}, {"password", "abc123"}}).state(), 1);
}

// A file that can't be opened reads as an empty string, so a write-ahead log that is absent adds
// nothing to the caller's text.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(Accounts, TokensPasswordsAndCodesAreNotStoredInTheClear) {
  if (ServiceFixture::backendUnderTest() != Backend::Sqlite) GTEST_SKIP() << "reads the SQLite file itself";
  const std::string token = fixture.signUp(kMobile, "secret99");
  fixture.advance(60);
  const std::string code = fixture.codeFor(kMobile);  // left unused in the store
  // The service is stopped first so that it isn't writing while its files are read. Recent commits
  // may still sit in the -wal file, which is why both are searched.
  fixture.service().stop();
  std::string everything;
  for (const char* name : {"service.db", "service.db-wal"}) everything += readAll(fixture.dir() / name);
  // Without this, the searches for the token and password would pass on files that were never
  // read.
  ASSERT_FALSE(everything.empty());
  EXPECT_EQ(everything.find(token), std::string::npos);
  EXPECT_EQ(everything.find("secret99"), std::string::npos);
  EXPECT_NE(everything.find("$argon2id$"), std::string::npos);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((fixture.dir() / "service.db").c_str(), &db), SQLITE_OK);
  std::set<std::string> stored;
  sqlite3_stmt* statement = nullptr;
  // A six-digit code could turn up by chance among a file's bytes, so codes are compared with the
  // stored column values instead of searched for.
  sqlite3_prepare_v2(db, "SELECT hash FROM tokens UNION ALL SELECT hash FROM codes", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  // SQLite won't close a connection that still has an open statement, so finalizing comes first.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // One token and one unused code: the code spent on signing up has left no row of its own.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_FALSE(stored.contains(token));
  EXPECT_FALSE(stored.contains(code));
}

TEST_F(Accounts, ConcurrentSignUpsOfOneNameMakeOneAccount) {
  // Each request carries the same right code; only one may use it.
  const std::string code = fixture.codeFor(kMobile);
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock. The initial -1
  // matches neither count below, so a request that stored no state would show.
  std::vector<int> states(kRequests, -1);
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    threads.emplace_back([&, i] { states[i] = signUpWith(fixture, code).state(); });
  }
  // The states may be read only after all threads have joined. Of eight requests, one must get 0
  // and seven must get 1.
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(states.begin(), states.end(), 0), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), 1), kRequests - 1);
}

TEST_F(Accounts, InChinaFollowsTheSetting) {
  const Reply reply = fixture.get("/client/customer/in/china");
  EXPECT_EQ(reply.state(), 0);
  EXPECT_EQ(reply.message(), false);
  // A second service with its own options runs beside the default one, which answers false.
  ServiceFixture china([](service::ServiceOptions& o) { o.inChina = true; });
  china.start();
  EXPECT_EQ(china.get("/client/customer/in/china").message(), true);
}

TEST(EmbeddedAccounts, FirstPasswordSignInCreatesTheAccountUnlessTurnedOff) {
  ServiceFixture embedded([](service::ServiceOptions& o) { o.embedded = true; });
  embedded.start();
  // The Host header names the loopback address and the port this service listens on; the later
  // fixture uses localhost, so both spellings are covered.
  httplib::Headers host{{"Host", "127.0.0.1:" + std::to_string(embedded.port())}};
  const Reply bad = embedded.post("/client/customer/login", {{"name", "not a name"}, {"password", "abc123"}}, "", host);
  EXPECT_EQ(bad.state(), 1);
  // The weak password must not create the account: if it did, the next sign-in with abc123 would
  // fail as a wrong password.
  const Reply weak = embedded.post("/client/customer/login", {{"name", "me@example.com"}, {"password", "abc"}}, "", host);
  EXPECT_EQ(weak.state(), 1);
  const Reply first = embedded.post("/client/customer/login", {{"name", "me@example.com"}, {"password", "abc123"}}, "", host);
  ASSERT_EQ(first.state(), 0) << first.body;
  // Once the account exists, a different password is checked against it rather than creating or
  // overwriting anything.
  const Reply wrongPassword =
      embedded.post("/client/customer/login", {{"name", "me@example.com"}, {"password", "abc124"}}, "", host);
  EXPECT_EQ(wrongPassword.state(), 1);
  const Reply info = embedded.get("/client/customer/get/info", first.message()["token"], host);
  EXPECT_EQ(info.message()["name"], "me@example.com");

  // Still embedded, but with creation turned off, the same first sign-in that succeeded above is
  // refused.
  ServiceFixture strict([](service::ServiceOptions& o) {
    o.embedded = true;
    o.createAccountOnSignIn = false;
  });
  strict.start();
  httplib::Headers strictHost{{"Host", "localhost:" + std::to_string(strict.port())}};
  EXPECT_EQ(strict.post("/client/customer/login", {{"name", "me@example.com"}, {"password", "abc123"}}, "", strictHost)
                .state(),
            1);
}

// The person at the machine asked for the code and reads the answer; a public
// service must hand the code only to the address it was sent to.
TEST(EmbeddedAccounts, TheCodeSentIsInTheAnswerOnlyOnThePersonsOwnMachine) {
  ServiceFixture embedded([](service::ServiceOptions& o) { o.embedded = true; });
  embedded.start();
  httplib::Headers host{{"Host", "127.0.0.1:" + std::to_string(embedded.port())}};
  const Reply sms = embedded.post("/client/customer/send/sms/code", {{"mobile", kMobile}, {"cid", "1"}}, "", host);
  ASSERT_EQ(sms.state(), 0) << sms.body;
  // The answer must hold the code that was actually sent, not another one made for display.
  EXPECT_EQ(sms.message()["code"], embedded.sms().codeFor(kMobile));
  const Reply mail = embedded.post("/client/customer/send/mail/code", {{"email", "me@example.com"}, {"cid", "1"}}, "", host);
  ASSERT_EQ(mail.state(), 0) << mail.body;
  const std::string code = mail.message()["code"].get<std::string>();
  EXPECT_EQ(code.size(), 6u);
  // The code shown is the one that works.
  const Reply signup = embedded.post("/client/customer/signup", {{"email", "me@example.com"}, {"code", code},
                                                                 {"password", "abc123"}, {"terms", "true"}, {"cid", "1"}},
                                     "", host);
  EXPECT_EQ(signup.state(), 0) << signup.body;

  // Default options give the standalone service, the contrast to the embedded one above.
  ServiceFixture standalone;
  standalone.start();
  const Reply sent = standalone.post("/client/customer/send/sms/code", {{"mobile", kMobile}, {"cid", "1"}});
  ASSERT_EQ(sent.state(), 0) << sent.body;
  // Comparing the whole object means any extra field fails the test, not just one named code. The
  // search below also catches the digits anywhere in the raw body.
  EXPECT_EQ(sent.json, (nlohmann::json{{"state", 0}, {"message", nullptr}}));
  EXPECT_EQ(sent.body.find(standalone.sms().codeFor(kMobile)), std::string::npos);
}

}  // namespace
}  // namespace kelvo::testing
