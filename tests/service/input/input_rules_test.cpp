// Rules every request's input passes: who the client is behind a proxy, how
// deep client JSON may nest, what an e-mail address is.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "service/accounts/names.h"
#include "service/http/client_address.h"
#include "service/input/client_json.h"

namespace kelvo::testing {
namespace {

using service::http::TrustedProxies;

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxiesReadFromTheNearestHop) {
  const TrustedProxies proxies({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
  struct Case {
    std::string peer;
    std::string forwardedFor;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"198.51.100.7", "", "198.51.100.7"},
      {"198.51.100.7", "203.0.113.1", "198.51.100.7"},  // not a proxy of ours: anyone can write the header
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.1", "203.0.113.1"},
      {"::ffff:127.0.0.1", "203.0.113.1", "203.0.113.1"},  // a socket on "::" reports IPv4 this way
      {"127.0.0.1", " 203.0.113.1 , 10.1.2.3", "203.0.113.1"},  // through two proxies of ours
      {"127.0.0.1", "192.0.2.99, 203.0.113.1", "203.0.113.1"},  // the client's own claim comes first; not believed
      {"127.0.0.1", "203.0.113.1, 198.51.100.2, 10.0.0.1", "198.51.100.2"},
      {"10.9.9.9", "2001:db8::5", "2001:db8::5"},
      {"fd00::1", "10.0.0.1,2001:db8::6", "2001:db8::6"},
      {"127.0.0.1", "10.0.0.1, 10.0.0.2", "10.0.0.1"},  // only proxies: the farthest one
      {"127.0.0.1", "203.0.113.1, not-an-address", "127.0.0.1"},  // a broken hop ends the walk
      {"127.0.0.2", "203.0.113.1", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxies.clientAddress(c.peer, c.forwardedFor), c.client) << c.peer << " / " << c.forwardedFor;
  }
  EXPECT_EQ(TrustedProxies().clientAddress("127.0.0.1", "203.0.113.1"), "127.0.0.1");
  EXPECT_EQ(TrustedProxies({"0.0.0.0/0"}).clientAddress("192.0.2.1", "203.0.113.1"), "203.0.113.1");
  for (const std::string bad : {"10.0.0.0/33", "proxy.example.com", "10.0.0.0/", "::1/129", "10.0.0.0/8x", ""}) {
    EXPECT_THROW(TrustedProxies({bad}), std::invalid_argument) << bad;
  }
}

TEST(ClientJson, NestingPastTheBoundIsRefusedWhereverItIs) {
  using service::input::parseClientJson;
  const service::Text* const tooDeep = &service::texts::nestedTooDeeply;
  const service::Text* const malformed = &service::texts::notJson;
  const service::Text* const none = nullptr;
  const auto refusal = [](const std::string& text, std::size_t depth) -> const service::Text* {
    const auto read = parseClientJson(text, depth);
    return read ? nullptr : read.refusal().text;
  };
  EXPECT_EQ(refusal("[[[1]]]", 3), none);
  EXPECT_EQ(refusal("[[[1]]]", 2), tooDeep);
  EXPECT_EQ(refusal(R"({"a":{"b":[{}]}})", 4), none);
  EXPECT_EQ(refusal(R"({"a":{"b":[{}]}})", 3), tooDeep);
  EXPECT_EQ(refusal(R"([1,[2],[3,[4,[5]]]])", 3), tooDeep);
  EXPECT_EQ(refusal(R"([[1],[2],[3],[4]])", 2), none);  // wide is fine, only deep is not
  EXPECT_EQ(refusal(std::string(1'000'000, '['), 64), tooDeep);
  EXPECT_EQ(refusal("[1,", 64), malformed);
  EXPECT_EQ(refusal("", 64), malformed);
  EXPECT_EQ(refusal("{} {}", 64), malformed);
  EXPECT_EQ(*parseClientJson(R"({"a":[1,{"b":null}]})"),
            nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
}

TEST(EmailRule, TheWholeAddressFollowsThePagesRule) {
  using service::accounts::isEmail;
  for (const std::string good : {"a@b.c", "me_1@mail-host.example.com", "x-y@abc", "A9@example.co"}) {
    EXPECT_TRUE(isEmail(good)) << good;
  }
  for (const std::string bad : {"a@b.c,victim@example.com", "a@b.c>", "a@example.com;x", "a@b.c\"x", "a@bc",
                                "a.b@example.com", "@example.com", "a@", "a@@example.com", "a@example..com",
                                "a@example.com.", "a@b.c/../d", "a b@example.com", "a@b.c\r\nBcc: x@y.z"}) {
    EXPECT_FALSE(isEmail(bad)) << bad;
  }
}

}  // namespace
}  // namespace kelvo::testing
