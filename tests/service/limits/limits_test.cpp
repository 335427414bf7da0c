// Parses and merges per customer and minute: over the limit a customer gets a
// readable refusal, in their language; others go on; the next minute allows
// again. On both stores, since the counts live there.
#include <gtest/gtest.h>

#include <memory>

#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/support/kept_link_key.h"
#include "service/support/service_fixture.h"
#include "service/support/test_database.h"

namespace kelvo::testing {
namespace {

class Limits : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    database_ = TestDatabase::make(GetParam());
    KELVO_NEEDS(database_, postgresSkipReason());
    // The key the service signs merge links with, kept where it finds it, so
    // that the test's links are ones it signed.
    signer_ = std::make_unique<service::parse::LinkSigner>(keptLinkSigner(database_->url()));
    fixture_ = std::make_unique<ServiceFixture>([this](service::ServiceOptions& options) {
      options.database = database_->url();
      options.parseLimit = 2;
      options.mergeLimit = 1;
      options.ffmpegPath = [] { return std::string("ffmpeg"); };
      options.ytdlpPath = [] { return std::string("yt-dlp"); };
    });
    // Parsing itself is not what is measured here: every link parses to its own title.
    fixture_->parseWith([](service::CustomerId, const std::string& url) {
      return nlohmann::ordered_json({{"title", url}, {"qualities", nlohmann::ordered_json::object()}});
    });
    fixture_->start();
  }
  void TearDown() override {
    fixture_.reset();
  }

  Reply parse(const std::string& token, const std::string& url, const std::string& lang = "en") {
    return fixture_->post("/client/parse/video", {{"url", url}, {"lang", lang}}, token);
  }
  // The merge link answers plain text: "SUCCESS" or what to tell the user. The
  // link is one the service signed; its source answers nothing, which only
  // matters once the merge runs.
  std::string merge(const std::string& token, const std::string& jobId, const std::string& lang = "en") {
    const auto customer = fixture_->customerOf(token);
    const std::int64_t now = fixture_->now();
    const std::string link = service::parse::mergeLinkText(
        "http://127.0.0.1", {"http://127.0.0.1:9/v.mp4", "http://127.0.0.1:9/a.mp4", ""},
        signer_->scoped({customer.value_or(0), now + 3600}));
    return fixture_->get("/video_merge?lang=" + lang + "&params=" + link.substr(link.rfind("params=") + 7) +
                             "&mode=WEBSOCKET&jobId=" + jobId + "&quality=720p",
                         token)
        .body;
  }
  // Whether the service queued a merge for the job.
  bool queued(const std::string& mobile, const std::string& jobId) {
    auto& store = fixture_->store();
    return store.mergeJob(store.customerByName(mobile)->id, jobId, "720p").has_value();
  }
  std::int64_t historyCount(const std::string& token) {
    const Reply page = fixture_->post("/client/customer/job/page", {{"pageNo", "1"}, {"pageSize", "50"}}, token);
    return page.message()["count"].get<std::int64_t>();
  }

  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<service::parse::LinkSigner> signer_;
  std::unique_ptr<ServiceFixture> fixture_;
};

TEST_P(Limits, ParsesOverTheLimitAreRefusedUntilTheNextMinute) {
  const std::string alice = fixture_->signUp("13800000001");
  const std::string bob = fixture_->signUp("13800000002");
  const std::string tooMany = "You have parsed many links in the last minute; please wait a minute and try again.";

  EXPECT_EQ(parse(alice, "http://127.0.0.1/1").state(), 0);
  EXPECT_EQ(parse(alice, "http://127.0.0.1/2").state(), 0);
  const Reply refused = parse(alice, "http://127.0.0.1/3");
  EXPECT_NE(refused.state(), 0);
  EXPECT_EQ(refused.message(), tooMany) << refused.body;
  const Reply inChinese = parse(alice, "http://127.0.0.1/4", "cn");
  EXPECT_EQ(inChinese.message(), "一分钟内解析次数过多，请稍后再试。") << inChinese.body;
  EXPECT_EQ(historyCount(alice), 2) << "a refused parse leaves no record";

  EXPECT_EQ(parse(bob, "http://127.0.0.1/5").state(), 0) << "another customer has their own count";

  fixture_->advance(60);
  const Reply nextMinute = parse(alice, "http://127.0.0.1/6");
  EXPECT_EQ(nextMinute.state(), 0) << nextMinute.body;
  EXPECT_EQ(historyCount(alice), 3);
}

TEST_P(Limits, MergesOverTheLimitAnswerAReadableText) {
  const std::string alice = fixture_->signUp("13800000003");
  const std::string bob = fixture_->signUp("13800000004");
  const std::string tooMany = "You have asked for many downloads in the last minute; please wait a minute and try again.";

  EXPECT_EQ(merge(alice, "1"), "SUCCESS");
  EXPECT_EQ(merge(alice, "2"), tooMany);
  EXPECT_EQ(merge(alice, "3", "cn"), "一分钟内请求下载次数过多，请稍后再试。");
  EXPECT_EQ(merge(bob, "4"), "SUCCESS") << "another customer has their own count";

  fixture_->advance(60);
  EXPECT_EQ(merge(alice, "5"), "SUCCESS");
  EXPECT_EQ(merge(alice, "6"), tooMany);

  // A refused merge was never queued.
  EXPECT_TRUE(queued("13800000003", "1"));
  EXPECT_FALSE(queued("13800000003", "2"));
  EXPECT_FALSE(queued("13800000003", "3"));
  EXPECT_TRUE(queued("13800000004", "4"));
  EXPECT_TRUE(queued("13800000003", "5"));
  EXPECT_FALSE(queued("13800000003", "6"));
}

INSTANTIATE_TEST_SUITE_P(Both, Limits, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return backendName(info.param); });

TEST(NoLimits, WithoutALimitEveryParseGoesThrough) {
  ServiceFixture fixture;
  fixture.parseWith([](service::CustomerId, const std::string& url) { return nlohmann::ordered_json({{"title", url}}); });
  fixture.start();
  const std::string token = fixture.signUp("13800000005");
  for (int i = 0; i < 12; ++i) {
    const Reply reply = fixture.post("/client/parse/video", {{"url", "http://127.0.0.1/" + std::to_string(i)}}, token);
    ASSERT_EQ(reply.state(), 0) << i << " " << reply.body;
  }
}

}  // namespace
}  // namespace kelvo::testing
