// Parse recording and the job history through real HTTP.
#include <atomic>

#include <gtest/gtest.h>

#include "service/support/service_fixture.h"

namespace kelvo::testing {
namespace {

// The double braces around "720p" make an object with one member; a single pair would make an
// array of two strings. The empty subtitle list is written as json::array() because {} would
// become null.
const nlohmann::json kParsed = {{"title", "Clip"},
                                {"cover", "http://127.0.0.1:9/c.jpg"},
                                {"duration", 12},
                                {"subtitles", nlohmann::json::array()},
                                {"video", {{"720p", "http://127.0.0.1:9/v.mp4"}}},
                                {"play_url", "http://127.0.0.1:9/v.mp4"}};

// One text in two languages; the refusal test expects the English one back.
constexpr service::Text kUnreadable{"The link could not be read.", "无法读取此链接。"};

// Starts a service with a parser under the test's control and two signed-in customers. Bob is
// there to show that one customer's jobs stay out of another's reach.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default parser makes no network request. It counts its calls and refuses a URL that
    // contains "broken"; other URLs get kParsed.
    parser = [this](service::CustomerId, const std::string& url) -> service::Result<nlohmann::ordered_json> {
      ++parses;
      if (url.find("broken") != std::string::npos) return service::refuse(kUnreadable);
      return nlohmann::ordered_json(kParsed);
    };
    // A test may parse its own way: set `parser` before it asks.
    fixture.parseWith([this](service::CustomerId customer, const std::string& url) { return parser(customer, url); });
    // Follows parseWith, so the service has its parser before the first request. The lambda above
    // looks up `parser` on each call, which is why a test can still replace it later.
    fixture.start();
    alice = fixture.signUp("13800138000");
    bob = fixture.signUp("13900139000");
  }

  // Asks for the first page of 20 finished jobs unless `extra` says otherwise. Passing {{"pageNo",
  // "2"}} changes that one field and keeps the other three.
  Reply page(const std::string& token, const Fields& extra = {}) {
    Fields fields = {{"status", "2"}, {"serviceCode", "VIDEO_DOWNLOAD"}, {"pageNo", "1"}, {"pageSize", "20"}};
    for (const auto& f : extra) {
      for (auto& existing : fields) {
        // Replaces values by name only: a name in `extra` that is not among the four defaults is
        // dropped.
        if (existing.first == f.first) existing.second = f.second;
      }
    }
    return fixture.post("/client/customer/job/page", fields, token);
  }

  ServiceFixture fixture;
  service::parse::ParseFunction parser;
  // Atomic because the parser runs on the server's side while the test reads the count.
  std::atomic<int> parses{0};
  std::string alice;
  std::string bob;
};

TEST_F(History, ParseAnswersTheResultAndRecordsTheJob) {
  // The job id starts with a zero, so it comes back intact only if it is treated as text and not
  // as a number.
  const Reply parsed = fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/v.mp4"}, {"jobId", "012345678901234567"}}, alice);
  ASSERT_EQ(parsed.state(), 0) << parsed.body;
  EXPECT_EQ(parsed.message(), kParsed);

  const Reply list = page(alice);
  ASSERT_EQ(list.state(), 0) << list.body;
  EXPECT_EQ(list.message()["count"], 1);
  const auto& job = list.message()["list"][0];
  EXPECT_EQ(job["uid"], "012345678901234567");
  EXPECT_EQ(job["name"], "http://127.0.0.1:9/v.mp4");
  EXPECT_EQ(job["thumb"], "http://127.0.0.1:9/c.jpg");
  EXPECT_EQ(job["status"], 2);
  EXPECT_EQ(job["serviceCode"], "VIDEO_DOWNLOAD");
  // A fixed time can be expected here because the service runs on the fixture's clock, which tests
  // move with advance().
  EXPECT_EQ(job["endTime"], "2027-01-15T08:00:00Z");

  const Reply one = fixture.get("/client/customer/job/get?id=" + job["id"].dump(), alice);
  ASSERT_EQ(one.state(), 0) << one.body;
  // The stored result is a string that itself holds JSON, so it takes a second parse before it can
  // be compared.
  EXPECT_EQ(nlohmann::json::parse(one.message()["result"]["result"].get<std::string>()), kParsed);
}

// The page lists qualities in the order of the answer's members, so the order
// the parser chose must survive the answer and the stored record.
TEST_F(History, QualityRowsKeepTheParsersOrderInTheAnswerAndTheRecord) {
  // Deliberately not in alphabetical order: a JSON type that sorts its keys would give 1080p,
  // 360p, 720p, hls-1 and fail the comparison.
  const std::vector<std::string> order = {"720p", "1080p", "360p", "hls-1"};
  parser = [&order](service::CustomerId, const std::string&) {
    nlohmann::ordered_json video = nlohmann::ordered_json::object();
    for (const auto& key : order) video[key] = "http://127.0.0.1:9/" + key + ".mp4";
    return nlohmann::ordered_json({{"title", "Clip"}, {"video", std::move(video)}, {"cover", ""}});
  };
  const auto keysOf = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
  };
  const Reply parsed = fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/v"}, {"jobId", "7"}}, alice);
  // The raw body is parsed again as ordered_json, since plain nlohmann::json sorts the members and
  // would hide the order that was sent.
  const auto answer = nlohmann::ordered_json::parse(parsed.body);
  EXPECT_EQ(keysOf(answer["message"]), (std::vector<std::string>{"title", "video", "cover"}));
  EXPECT_EQ(keysOf(answer["message"]["video"]), order);

  const Reply one = fixture.get("/client/customer/job/get?id=" + page(alice).message()["list"][0]["id"].dump(), alice);
  // The record's order survives the reading of the outer reply because it is text inside a string
  // there. Only this inner parse has to preserve it.
  const auto stored = nlohmann::ordered_json::parse(one.message()["result"]["result"].get<std::string>());
  EXPECT_EQ(keysOf(stored["video"]), order);
}

TEST_F(History, AwkwardTitlesReadBackFromTheListAndTheRecord) {
  // Each part needs its own care in JSON: quotes, tab, backslash and newline have to be escaped,
  // \x01 is a control character, and \xFF is not valid UTF-8, on which nlohmann's dump throws by
  // default.
  const std::string title = "\"Quoted\"\tand\\slashed\n中文 \x01 \xFF";
  parser = [&title](service::CustomerId, const std::string&) {
    return nlohmann::ordered_json({{"title", title}, {"cover", "http://127.0.0.1:9/c.jpg"}});
  };
  ASSERT_EQ(fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/\"v\""}, {"jobId", "7"}}, alice).state(), 0);
  // The byte that is no UTF-8 comes back as U+FFFD; everything else as it was.
  const std::string readBack = "\"Quoted\"\tand\\slashed\n中文 \x01 \uFFFD";
  const Reply list = page(alice);
  ASSERT_EQ(list.state(), 0) << list.body;
  const auto& job = list.message()["list"][0];
  EXPECT_EQ(job["title"], readBack);
  EXPECT_EQ(job["url"], "http://127.0.0.1:9/\"v\"");
  const Reply one = fixture.get("/client/customer/job/get?id=" + job["id"].dump(), alice);
  ASSERT_EQ(one.state(), 0) << one.body;
  EXPECT_EQ(one.message()["title"], readBack);
  // In the record the title is escaped twice, once in the stored JSON and once in the reply around
  // it, and must still read the same.
  EXPECT_EQ(nlohmann::json::parse(one.message()["result"]["result"].get<std::string>())["title"], readBack);
}

TEST_F(History, RefusedParseIsAnsweredAndKeptOutOfTheDoneList) {
  const Reply parsed = fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/broken"}, {"jobId", "1"}}, alice);
  EXPECT_EQ(parsed.state(), 1);
  EXPECT_EQ(parsed.message(), "The link could not be read.");
  EXPECT_EQ(page(alice).message()["count"], 0);
  // The refused job is recorded all the same, under status 3 instead of 2, so the page of finished
  // jobs does not show it.
  EXPECT_EQ(page(alice, {{"status", "3"}}).message()["count"], 1);
}

TEST_F(History, ParseNeedsSignInAndALink) {
  EXPECT_EQ(fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/v.mp4"}}).state(), 10002);
  EXPECT_EQ(fixture.post("/client/parse/video", {{"url", ""}}, alice).state(), 1);
  // Both requests were turned away before the parser was called: the first for want of a token,
  // the second for an empty link.
  EXPECT_EQ(parses, 0);
}

TEST_F(History, NativeSyncRecordsThePagesOwnParse) {
  const Reply synced = fixture.post("/client/parse/video/native/sync",
                                    {{"jobId", "111111111111111111"}, {"url", "http://127.0.0.1:9/a"}, {"data", kParsed.dump()}},
                                    alice);
  ASSERT_EQ(synced.state(), 0) << synced.body;
  // Data that is not JSON is refused and leaves no record behind, so the count below stays at 1.
  const Reply bad = fixture.post("/client/parse/video/native/sync",
                                 {{"jobId", "1"}, {"url", "http://127.0.0.1:9/a"}, {"data", "{not json"}}, alice);
  EXPECT_EQ(bad.state(), 1);
  EXPECT_EQ(page(alice).message()["count"], 1);
  EXPECT_EQ(page(alice).message()["list"][0]["uid"], "111111111111111111");
}

TEST_F(History, PagesAreNewestFirstAndFiltered) {
  for (int i = 0; i < 25; ++i) {
    fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/" + std::to_string(i)}, {"jobId", std::to_string(i)}}, alice);
    // Gives each job a time of its own, so that newest first is a definite order.
    fixture.advance(1);
  }
  const Reply first = page(alice);
  // The count covers all matching jobs, not the 20 on the page. Page one holds jobs 24 down to 5
  // and page two holds 4 down to 0, which puts job 0 at index 4.
  EXPECT_EQ(first.message()["count"], 25);
  ASSERT_EQ(first.message()["list"].size(), 20u);
  EXPECT_EQ(first.message()["list"][0]["name"], "http://127.0.0.1:9/24");
  const Reply second = page(alice, {{"pageNo", "2"}});
  ASSERT_EQ(second.message()["list"].size(), 5u);
  EXPECT_EQ(second.message()["list"][4]["name"], "http://127.0.0.1:9/0");
  EXPECT_EQ(page(alice, {{"serviceCode", "OTHER"}}).message()["count"], 0);
  EXPECT_EQ(page(bob).message()["count"], 0);
}

TEST_F(History, BadPagingIsRefused) {
  // Fields serves as a plain list of pairs here, so a name may repeat. Each pair goes into a
  // request of its own, with the other values left valid.
  for (const auto& [name, value] : Fields{{"pageNo", "0"}, {"pageNo", "x"}, {"pageSize", "0"}, {"pageSize", "1000"},
                                          {"status", "two"}, {"pageNo", "-1"}}) {
    const Reply reply = page(alice, {{name, value}});
    // The refusal is carried in the body's state; the HTTP status stays 200.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.state(), 1) << name << "=" << value;
  }
}

TEST_F(History, AnotherCustomersJobIsNotFoundAndStays) {
  fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/v.mp4"}, {"jobId", "5"}}, alice);
  const std::string id = page(alice).message()["list"][0]["id"].dump();
  // Bob gets the same state for a job that exists as Alice does for one that does not, so the
  // state does not tell him that the id is in use.
  EXPECT_EQ(fixture.get("/client/customer/job/get?id=" + id, bob).state(), 1);
  EXPECT_EQ(fixture.get("/client/customer/job/delete?id=" + id, bob).state(), 1);
  // Proves that Bob's delete removed nothing. This check has to come before Alice deletes the job
  // herself.
  EXPECT_EQ(fixture.get("/client/customer/job/get?id=" + id, alice).state(), 0);

  // An id has to be a whole number that fits: the last one has 23 digits and overflows 64 bits.
  for (const std::string bad : {"", "abc", "1.5", "99999999999999999999999"}) {
    EXPECT_EQ(fixture.get("/client/customer/job/get?id=" + bad, alice).state(), 1) << bad;
  }
  EXPECT_EQ(fixture.get("/client/customer/job/delete?id=" + id, alice).state(), 0);
  EXPECT_EQ(fixture.get("/client/customer/job/get?id=" + id, alice).state(), 1);
  EXPECT_EQ(page(alice).message()["count"], 0);
}

TEST_F(History, WithoutAParserTheServiceSaysSo) {
  // A second service without parseWith, since SetUp has already given the fixture's own service a
  // parser.
  ServiceFixture bare;
  bare.start();
  const std::string token = bare.signUp("13700137000");
  const Reply reply = bare.post("/client/parse/video", {{"url", "http://127.0.0.1:9/v.mp4"}}, token);
  EXPECT_EQ(reply.state(), 1);
  EXPECT_TRUE(reply.message().is_string());
}

}  // namespace
}  // namespace kelvo::testing
