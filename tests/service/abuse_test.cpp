// What a stranger can do to a public service through real HTTP: data nested or
// sized to end the process or fill the database, codes and passwords guessed,
// codes sent to flood a phone, sign-in starts written without end. Each is
// bounded, and answered with a text the page shows.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/support/service_fixture.h"
#include "service/texts.h"

namespace kelvo::testing {
namespace {

using service::say;
namespace texts = service::texts;

std::string en(const service::Text& text) { return say(text, "en"); }

const nlohmann::json kParsed = {{"title", "Clip"}, {"video", {{"720p", "http://127.0.0.1:9/v.mp4"}}}};

// `levels` objects, each the only member of the one around it.
std::string nestedObjects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

class HttpInput : public ::testing::Test {
 protected:
  explicit HttpInput(const std::function<void(service::ServiceOptions&)>& adjust = {}) : fixture(adjust) {
    fixture.parseWith([this](service::CustomerId, const std::string&) {
      ++parses;
      return nlohmann::ordered_json(kParsed);
    });
    fixture.start();
    alice = fixture.signUp("13800138000");
  }

  Reply sync(const std::string& uid, const std::string& url, const std::string& data) {
    return fixture.post("/client/parse/video/native/sync", {{"jobId", uid}, {"url", url}, {"data", data}}, alice);
  }
  nlohmann::json records(const std::string& status = "") {
    const Reply page = fixture.post("/client/customer/job/page",
                                    {{"status", status}, {"pageNo", "1"}, {"pageSize", "100"}}, alice);
    EXPECT_EQ(page.state(), 0) << page.body;
    return page.message()["list"];
  }

  ServiceFixture fixture;
  std::atomic<int> parses{0};
  std::string alice;
};

TEST_F(HttpInput, DeepOrOversizedDataIsRefusedKeptOutOfHistoryAndTheServiceGoesOn) {
  const std::string url = "http://127.0.0.1:9/v";
  struct Case {
    std::string what;
    std::string url;
    std::string data;
    std::string answer;
  };
  const std::vector<Case> refused = {
      // Written back out, this depth ended the process on a worker's stack.
      {"100,000 nested lists", url, "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       en(texts::nestedTooDeeply)},
      {"100,000 lists never closed", url, "{\"a\":" + std::string(100'000, '['), en(texts::nestedTooDeeply)},
      {"40,000 nested objects", url, nestedObjects(40'000), en(texts::nestedTooDeeply)},
      {"one level past the bound", url, nestedObjects(65), en(texts::nestedTooDeeply)},
      {"data past 256 KiB", url, R"({"title":")" + std::string(256 * 1024, 'x') + R"("})",
       en(texts::parseDataTooLarge)},
      {"link past 8 KiB", url + std::string(8 * 1024, 'x'), kParsed.dump(), en(texts::linkTooLong)},
      {"not JSON", url, "{\"title\":", en(texts::badParseData)},
  };
  for (const auto& c : refused) {
    const Reply reply = sync("111111111111111111", c.url, c.data);
    EXPECT_EQ(reply.state(), 1) << c.what << ": " << reply.body.substr(0, 200);
    EXPECT_EQ(reply.message(), c.answer) << c.what;
  }
  // The bound leaves room for any real parse result.
  EXPECT_EQ(sync("222222222222222222", url, nestedObjects(64)).state(), 0);
  const Reply longLink = fixture.post("/client/parse/video", {{"url", url + std::string(8 * 1024, 'x')}}, alice);
  EXPECT_EQ(longLink.message(), en(texts::linkTooLong));
  EXPECT_EQ(parses, 0) << "an oversized link is never handed to the tool";

  const auto kept = records();
  ASSERT_EQ(kept.size(), 1u) << kept.dump().substr(0, 300);
  EXPECT_EQ(kept[0]["uid"], "222222222222222222");
  EXPECT_EQ(fixture.get("/client/customer/get/info", alice).state(), 0) << "the service still answers";
}

class HttpInputCapped : public HttpInput {
 protected:
  HttpInputCapped()
      : HttpInput([](service::ServiceOptions& o) {
          o.recordsPerCustomer = 3;
          o.parseLimit = 6;
        }) {}
};

TEST_F(HttpInputCapped, RecordsPastTheCapLoseTheOldestFinishedOnesAndSyncsCountAsParses) {
  const auto id = fixture.get("/client/customer/get/info", alice).message()["id"].get<service::CustomerId>();
  ASSERT_EQ(sync("1", "http://127.0.0.1:9/1", kParsed.dump()).state(), 0);
  // The first record's merge is under way: it stays whatever comes after.
  fixture.store().setJobStatus(id, "1", 1, fixture.now());
  for (const std::string uid : {"2", "3", "4", "5"}) {
    ASSERT_EQ(sync(uid, "http://127.0.0.1:9/" + uid, kParsed.dump()).state(), 0) << uid;
  }
  std::vector<std::string> uids;
  for (const auto& record : records()) uids.push_back(record["uid"]);
  EXPECT_EQ(uids, (std::vector<std::string>{"5", "4", "1"}));

  // Six parses a minute, syncs and parses together.
  EXPECT_EQ(fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/6"}}, alice).state(), 0);
  const Reply over = sync("7", "http://127.0.0.1:9/7", kParsed.dump());
  EXPECT_EQ(over.message(), en(texts::tooManyParses));
  fixture.advance(60);
  EXPECT_EQ(sync("7", "http://127.0.0.1:9/7", kParsed.dump()).state(), 0);
}

// Requests as they arrive through a reverse proxy on 127.0.0.1 that the
// service trusts, for a client the proxy names.
httplib::Headers from(const std::string& client) { return {{"X-Forwarded-For", client}}; }

class HttpCodes : public ::testing::Test {
 protected:
  HttpCodes()
      : fixture([](service::ServiceOptions& o) {
          o.trustedProxies = {"127.0.0.1"};
          o.attempts.codesPerAddress = 100;  // out of the way here; its own test below
        }) {
    fixture.start();
  }

  Reply send(const std::string& mobile, const std::string& client = "198.51.100.1") {
    return fixture.post("/client/customer/send/sms/code", {{"mobile", mobile}}, "", from(client));
  }
  Reply reset(const std::string& mobile, const std::string& code) {
    return fixture.post("/client/customer/reset/password", {{"name", mobile}, {"code", code}, {"password", "new123"}});
  }

  ServiceFixture fixture;
};

TEST_F(HttpCodes, TheEleventhWrongCodeAcrossResendsIsLockedForADay) {
  constexpr const char* kMobile = "13800138000";
  fixture.signUp(kMobile);
  // Two wrong codes for each of five codes: under each code's own five tries,
  // but ten for the address.
  std::string code;
  for (int sent = 0; sent < 5; ++sent) {
    fixture.advance(60);
    ASSERT_EQ(send(kMobile).state(), 0) << sent;
    code = fixture.sms().codeFor(kMobile);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(reset(kMobile, wrong(code)).message(), en(texts::wrongCode));
  }
  // The eleventh try is refused even with the right code, and no code is sent.
  EXPECT_EQ(reset(kMobile, code).message(), en(texts::codesLocked));
  fixture.advance(60);
  const int sentBefore = fixture.sms().sent();
  EXPECT_EQ(send(kMobile).message(), en(texts::codesLocked));
  EXPECT_EQ(fixture.sms().sent(), sentBefore);
  // Another address is not touched.
  EXPECT_EQ(send("13900139000").state(), 0);

  // A day after the first wrong code, the address is free again.
  fixture.advance(24 * 3600);
  ASSERT_EQ(send(kMobile).state(), 0);
  EXPECT_EQ(reset(kMobile, fixture.sms().codeFor(kMobile)).state(), 0);
}

TEST_F(HttpCodes, CodesArePerAddressADayAndPerClientAnHour) {
  ServiceFixture capped([](service::ServiceOptions& o) {
    o.trustedProxies = {"127.0.0.1"};
    o.attempts.codesPerAddress = 3;
    o.attempts.codesPerClient = 5;
  });
  capped.start();
  const auto sendFrom = [&](const std::string& mobile, const std::string& client) {
    return capped.post("/client/customer/send/sms/code", {{"mobile", mobile}}, "", from(client));
  };
  // One phone, from ever new clients: three a day.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sendFrom("13800138000", "203.0.113." + std::to_string(i)).state(), 0) << i;
    capped.advance(60);
  }
  EXPECT_EQ(sendFrom("13800138000", "203.0.113.9").message(), en(texts::tooManyCodesToAddress));
  EXPECT_EQ(capped.sms().sent(), 3);
  // One client, to ever new phones: five an hour, then another client still gets its codes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sendFrom("1390013900" + std::to_string(i), "198.51.100.7").state(), 0) << i;
  EXPECT_EQ(sendFrom("13900139009", "198.51.100.7").message(), en(texts::tooManyCodesFromClient));
  EXPECT_EQ(sendFrom("13900139009", "198.51.100.8").state(), 0);
  capped.advance(3600);
  EXPECT_EQ(sendFrom("13900139008", "198.51.100.7").state(), 0);
}

class HttpSignIn : public ::testing::Test {
 protected:
  explicit HttpSignIn(std::vector<std::string> proxies = {"127.0.0.1"})
      : fixture([&](service::ServiceOptions& o) {
          o.trustedProxies = proxies;
          o.attempts.signInFailuresPerClient = 15;
        }) {
    fixture.start();
  }
  Reply login(const std::string& name, const std::string& password, const std::string& client = "198.51.100.1") {
    return fixture.post("/client/customer/login", {{"name", name}, {"password", password}}, "", from(client));
  }
  ServiceFixture fixture;
};

TEST_F(HttpSignIn, UnknownNamesAreAnsweredInTheWordsOfAWrongPasswordOrCode) {
  fixture.signUp("13800138000", "abc123");
  EXPECT_EQ(login("13800138000", "abc124").message(), en(texts::wrongPassword));
  EXPECT_EQ(login("13900139000", "abc123").message(), en(texts::wrongPassword));
  EXPECT_EQ(login("nobody@example.com", "abc123").message(), en(texts::wrongPassword));

  // Reset: a name without an account, even with the code sent to it, is a wrong code.
  const std::string code = fixture.codeFor("13900139000");
  const Reply unknown = fixture.post("/client/customer/reset/password",
                                     {{"name", "13900139000"}, {"code", code}, {"password", "abc123"}});
  EXPECT_EQ(unknown.message(), en(texts::wrongCode));
  EXPECT_EQ(unknown.body.find("no account"), std::string::npos);
}

TEST_F(HttpSignIn, TenWrongPasswordsForANameRefuseItsSignInsForAQuarterHour) {
  fixture.signUp("13800138000", "abc123");
  // From several clients, as a spread-out guesser would.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(login("13800138000", "wrong" + std::to_string(i), "203.0.113." + std::to_string(i)).message(),
              en(texts::wrongPassword))
        << i;
  }
  EXPECT_EQ(login("13800138000", "abc123").message(), en(texts::tooManySignIns));
  // A name without an account is refused the same way after as many tries.
  for (int i = 0; i < 10; ++i) login("13900139000", "wrong" + std::to_string(i), "203.0.113.50");
  EXPECT_EQ(login("13900139000", "abc123", "203.0.113.51").message(), en(texts::tooManySignIns));
  fixture.advance(15 * 60);
  EXPECT_EQ(login("13800138000", "abc123").state(), 0);
}

TEST_F(HttpSignIn, WrongPasswordsFromOneClientAreCountedAcrossNames) {
  fixture.signUp("13800138000", "abc123");
  for (int i = 0; i < 15; ++i) login("1390013900" + std::to_string(i % 10), "wrong1", "198.51.100.66");
  EXPECT_EQ(login("13800138000", "abc123", "198.51.100.66").message(), en(texts::tooManySignIns));
  EXPECT_EQ(login("13800138000", "abc123", "198.51.100.67").state(), 0);
}

class HttpSignInWithoutProxies : public HttpSignIn {
 protected:
  HttpSignInWithoutProxies() : HttpSignIn({}) {}
};

TEST_F(HttpSignInWithoutProxies, AForwardedForHeaderFromAnyoneElseIsNotBelieved) {
  fixture.signUp("13800138000", "abc123");
  // Each guess claims another client; all come from 127.0.0.1, which is what counts.
  for (int i = 0; i < 15; ++i) {
    login("1390013900" + std::to_string(i % 10), "wrong1", "198.51.100." + std::to_string(i));
  }
  EXPECT_EQ(login("13800138000", "abc123", "192.0.2.200").message(), en(texts::tooManySignIns));
}

TEST(HttpSignInStarts, ProviderSignInStartsArePerClientAddress) {
  ServiceFixture fixture([](service::ServiceOptions& o) {
    o.trustedProxies = {"127.0.0.0/8"};
    o.attempts.signInStartsPerClient = 3;
    o.wechat = {"app", "secret", "http://127.0.0.1:9/authorize", "http://127.0.0.1:9/token", "http://127.0.0.1:9/me"};
  });
  fixture.start();
  const auto start = [&](const std::string& client) {
    return fixture.get("/client/customer/login/weixin/iframe", "", from(client));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(start("198.51.100.5").status, 302) << i;
  const Reply refused = start("198.51.100.5");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find(en(texts::tooManySignInStarts)), std::string::npos) << refused.body;
  EXPECT_EQ(start("198.51.100.6").status, 302);
  fixture.advance(3600);
  EXPECT_EQ(start("198.51.100.5").status, 302);
}

}  // namespace
}  // namespace kelvo::testing
