// Two kelvo-service processes on one PostgreSQL database, as a deployment
// behind a reverse proxy runs them: what one records, the other knows.
#include <gtest/gtest.h>

#include "service/support/service_instance.h"
#include "service/support/test_database.h"

namespace kelvo::testing {
namespace {

TEST(TwoInstances, AnAccountMadeOnOneIsUsedOnTheOther) {
  const auto database = TestDatabase::make(Backend::Postgres);
  KELVO_NEEDS(database, postgresSkipReason());
  TempDir dirA;
  TempDir dirB;
  // With PostgreSQL an instance needs a folder of its own for its files.
  Instance a(database->url(), dirA, {"--data-dir", (dirA / "data").string(), "--ytdlp-releases", ""});
  Instance b(database->url(), dirB, {"--data-dir", (dirB / "data").string(), "--ytdlp-releases", ""});

  const std::size_t before = a.output().size();
  const Reply sent = a.post("/client/customer/send/mail/code", {{"email", "two@example.com"}});
  ASSERT_EQ(sent.state(), 0) << sent.body;
  const auto code = a.output().await("Verification code for two@example\\.com: ([0-9]{6})", before);
  ASSERT_TRUE(code) << a.output().text();
  // One send a minute per address, whichever instance is asked.
  EXPECT_NE(b.post("/client/customer/send/mail/code", {{"email", "two@example.com"}}).state(), 0);

  // The code sent by one instance signs up on the other, once.
  const Fields signup = {{"email", "two@example.com"}, {"code", *code}, {"password", "tw0pass"}, {"terms", "true"}};
  const Reply made = b.post("/client/customer/signup", signup);
  ASSERT_EQ(made.state(), 0) << made.body;
  EXPECT_NE(a.post("/client/customer/signup", signup).state(), 0);

  const Reply login = a.post("/client/customer/login", {{"name", "two@example.com"}, {"password", "tw0pass"}});
  ASSERT_EQ(login.state(), 0) << login.body;
  const std::string token = login.message()["token"];
  const Reply info = b.get("/client/customer/get/info", token);
  ASSERT_EQ(info.state(), 0) << info.body;
  EXPECT_EQ(info.message()["name"], "two@example.com");
}

}  // namespace
}  // namespace kelvo::testing
