// Two kelvo-service processes sharing one PostgreSQL database: a frame made on
// one reaches the customer's pages on both, the per-minute limits count both
// together, and many clients at once lose and double nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/clock.h"
#include "service/parse/merge_params.h"
#include "service/support/fixture_media.h"
#include "service/support/notify_harness.h"
#include "service/support/service_instance.h"
#include "service/support/test_database.h"
#include "service/support/together.h"

namespace kelvo::testing {
namespace {

using Json = nlohmann::json;

// Merge links signed on one instance are taken by every instance holding the key.
constexpr const char* kLinkKey = "a link key the instances of this test share, 32+ bytes";

// A yt-dlp stand-in: one MP4 with video and audio, titled with the link it was given.
std::string fakeYtdlp(const TempDir& dir) {
  const std::string path = (dir / "yt-dlp").string();
  mediatest::writeFile(path,
                       "#!/bin/sh\nfor link; do :; done\n"
                       "printf '{\"id\":\"v\",\"title\":\"%s\",\"duration\":3,\"formats\":[{\"format_id\":\"18\","
                       "\"protocol\":\"https\",\"ext\":\"mp4\",\"vcodec\":\"avc1\",\"acodec\":\"mp4a\",\"height\":360,"
                       "\"url\":\"https://media.test/v.mp4\"}]}\\n' \"$link\"\n",
                       0755);
  return path;
}

// A data folder that holds the shared link key.
std::unique_ptr<TempDir> dataFolder() {
  auto dir = std::make_unique<TempDir>();
  mediatest::writeFile((*dir / "link-key").string(), kLinkKey, 0600);
  return dir;
}

// What each notification connection received, read from page_sockets.mjs.
class Pages {
 public:
  explicit Pages(const Json& clients) : node_(Json{{"clients", clients}}) {
    const auto ready = node_.nextLine();
    if (!ready || !(*ready)["ready"].is_boolean()) throw std::runtime_error("the pages did not connect: " + node_.errors());
  }

  // Reads until every (client, job) pair named has received its final frame.
  bool awaitFinals(const std::vector<std::pair<std::string, std::string>>& wanted) {
    const auto done = [&] {
      return std::all_of(wanted.begin(), wanted.end(), [&](const auto& entry) {
        for (const Json& frame : frames_[entry.first]) {
          if (frame["jobId"] == entry.second && frame["method"] != "PREPARE_DOWNLOAD_PROGRESS") return true;
        }
        return false;
      });
    };
    while (!done()) {
      const auto line = node_.nextLine();
      if (!line) return false;
      if (line->contains("error")) errors_.push_back(line->dump());
      if (line->contains("frame")) frames_[(*line)["client"]].push_back(Json::parse((*line)["frame"].get<std::string>()));
    }
    return true;
  }

  std::vector<Json> of(const std::string& client, const std::string& jobId) {
    std::vector<Json> found;
    for (const Json& frame : frames_[client]) {
      if (frame["jobId"] == jobId) found.push_back(frame);
    }
    return found;
  }
  std::set<std::string> jobsSeenBy(const std::string& client) {
    std::set<std::string> jobs;
    for (const Json& frame : frames_[client]) jobs.insert(frame["jobId"].get<std::string>());
    return jobs;
  }
  const std::vector<std::string>& errors() const { return errors_; }
  std::string diagnostics() { return node_.errors(); }

 private:
  NodeClients node_;
  std::map<std::string, std::vector<Json>> frames_;
  std::vector<std::string> errors_;
};

class SharedInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = TestDatabase::make(Backend::Postgres);
    KELVO_NEEDS(database_, postgresSkipReason());
  }
  void start(const std::vector<std::string>& extra = {}) {
    dirA_ = dataFolder();
    dirB_ = dataFolder();
    // The merges' sources are on this machine.
    std::vector<std::string> a = extra;
    a.insert(a.end(), {"--data-dir", dirA_->path().string(), "--ytdlp", fakeYtdlp(*dirA_), "--allow-loopback-destinations"});
    std::vector<std::string> b = extra;
    b.insert(b.end(), {"--data-dir", dirB_->path().string(), "--ytdlp", fakeYtdlp(*dirB_), "--allow-loopback-destinations"});
    a_ = std::make_unique<Instance>(database_->url(), *dirA_, a);
    b_ = std::make_unique<Instance>(database_->url(), *dirB_, b);
  }

  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<TempDir> dirA_;
  std::unique_ptr<TempDir> dirB_;
  std::unique_ptr<Instance> a_;
  std::unique_ptr<Instance> b_;
};

TEST_F(SharedInstances, AFrameMadeOnOneInstanceReachesTheCustomersPagesOnBothOnce) {
  start();
  servicetest::FixtureSite site;
  const std::string carol = a_->signUp("carol@example.com");
  const std::string dave = b_->signUp("dave@example.com");
  const std::string erin = a_->signUp("erin@example.com");

  // Carol's page talks to B only; Dave and Erin have a page on each instance.
  Pages pages(Json::array({
      {{"name", "carol@B"}, {"url", b_->origin()}, {"token", carol}},
      {{"name", "dave@A"}, {"url", a_->origin()}, {"token", dave}},
      {{"name", "dave@B"}, {"url", b_->origin()}, {"token", dave}},
      {{"name", "erin@A"}, {"url", a_->origin()}, {"token", erin}},
      {{"name", "erin@B"}, {"url", b_->origin()}, {"token", erin}},
  }));

  const service::parse::LinkSigner signer(kLinkKey);
  // Each customer merges from a link of their own, as their parse gives it.
  const auto paramsFor = [&](const std::string& token) {
    const std::string link = service::parse::mergeLinkText(
        a_->origin(),
        {site.url("dash/ffmpeg-stream0.mp4"), site.url("dash/ffmpeg-stream2.mp4"), "http://site.test/page"},
        a_->signerFor(token, signer));
    return queryEscaped(link.substr(link.rfind("params=") + 7));
  };
  // Every merge runs on A.
  const auto merge = [&](const std::string& token, const std::string& jobId) {
    const std::string params = paramsFor(token);
    const Reply answer =
        a_->get("/video_merge?params=" + params + "&mode=WEBSOCKET&jobId=" + jobId + "&quality=240p", token);
    ASSERT_EQ(answer.body, "SUCCESS") << jobId;
  };
  merge(carol, "1001");
  merge(dave, "1002");
  ASSERT_TRUE(pages.awaitFinals({{"carol@B", "1001"}, {"dave@A", "1002"}, {"dave@B", "1002"}}))
      << pages.diagnostics() << a_->output().text();
  // Frames of one instance travel in order: once these later jobs have
  // arrived, any second copy of an earlier frame, or a frame for the wrong
  // customer, would have arrived before them.
  merge(carol, "1003");
  merge(dave, "1004");
  merge(erin, "1005");
  ASSERT_TRUE(pages.awaitFinals({{"carol@B", "1003"},
                                 {"dave@A", "1004"},
                                 {"dave@B", "1004"},
                                 {"erin@A", "1005"},
                                 {"erin@B", "1005"}}))
      << pages.diagnostics();

  const auto successes = [](const std::vector<Json>& frames) {
    return std::count_if(frames.begin(), frames.end(),
                         [](const Json& f) { return f["method"] == "PREPARE_DOWNLOAD_SUCCESS"; });
  };
  const std::vector<Json> carolsFrames = pages.of("carol@B", "1001");
  EXPECT_EQ(successes(carolsFrames), 1);
  EXPECT_EQ(carolsFrames.back()["method"], "PREPARE_DOWNLOAD_SUCCESS");
  // The page on the instance that ran the merge and the page on the other
  // received the same frames, each once.
  const std::vector<Json> atA = pages.of("dave@A", "1002");
  EXPECT_EQ(successes(atA), 1);
  EXPECT_EQ(atA, pages.of("dave@B", "1002"));
  EXPECT_EQ(pages.of("erin@A", "1005"), pages.of("erin@B", "1005"));

  EXPECT_EQ(pages.jobsSeenBy("carol@B"), (std::set<std::string>{"1001", "1003"}));
  EXPECT_EQ(pages.jobsSeenBy("dave@A"), (std::set<std::string>{"1002", "1004"}));
  EXPECT_EQ(pages.jobsSeenBy("dave@B"), (std::set<std::string>{"1002", "1004"}));
  EXPECT_EQ(pages.jobsSeenBy("erin@A"), (std::set<std::string>{"1005"}));
  EXPECT_EQ(pages.jobsSeenBy("erin@B"), (std::set<std::string>{"1005"}));
  EXPECT_TRUE(pages.errors().empty()) << pages.errors().front();
}

TEST_F(SharedInstances, TheParseLimitCountsBothInstancesTogether) {
  start({"--parse-limit", "3"});
  const std::string tooMany = "You have parsed many links in the last minute; please wait a minute and try again.";
  // A minute that turns in the middle would reset the count; such a run is
  // done again with new accounts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t minute = service::systemNow() / 60;
    const std::string suffix = std::to_string(attempt) + "@example.com";
    const std::string alice = a_->signUp("alice" + suffix);
    const std::string bob = b_->signUp("bob" + suffix);
    std::vector<Reply> answers;
    for (Instance* instance : {a_.get(), b_.get(), a_.get(), b_.get(), a_.get()}) {
      answers.push_back(instance->post("/client/parse/video", {{"url", "http://127.0.0.1/" + std::to_string(answers.size())}}, alice));
    }
    const Reply other = b_->post("/client/parse/video", {{"url", "http://127.0.0.1/bob"}}, bob);
    if (service::systemNow() / 60 != minute) continue;

    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i < 3) {
        EXPECT_EQ(answers[i].state(), 0) << i << " " << answers[i].body;
      } else {
        EXPECT_NE(answers[i].state(), 0) << i;
        EXPECT_EQ(answers[i].message(), tooMany) << i << " " << answers[i].body;
      }
    }
    EXPECT_EQ(other.state(), 0) << other.body;
    return;
  }
  FAIL() << "every attempt straddled a minute";
}

TEST_F(SharedInstances, ManyClientsAtOnceLoseAndDoubleNothing) {
  // Two hundred clients on this one machine: to the limits per client address
  // they are one, and a hundred sign-ups at once on each instance would be
  // told it is busy (as would the hundred waiting for a thread, and the
  // customer with three parses at once); all are out of the way here.
  start({"--codes-per-client", "0", "--password-hash-queue", "100", "--parses-per-customer", "0", "--queue-limit", "0"});
  constexpr int kClients = 200;
  constexpr int kParses = 3;
  std::atomic<int> failures{0};
  std::mutex reportMutex;
  std::vector<std::string> reports;
  const auto report = [&](const std::string& what) {
    ++failures;
    const std::lock_guard lock(reportMutex);
    if (reports.size() < 10) reports.push_back(what);
  };

  together(kClients, [&](int i) {
    Instance& first = i % 2 ? *a_ : *b_;
    Instance& second = i % 2 ? *b_ : *a_;
    const std::string name = "client" + std::to_string(i);
    std::string token;
    try {
      token = first.signUp(name + "@example.com");
    } catch (const std::exception& error) {
      report(error.what());
      return;
    }
    std::set<std::string> sent;
    for (int p = 0; p < kParses; ++p) {
      const std::string url = "http://127.0.0.1/" + name + "/" + std::to_string(p);
      Instance& on = p % 2 ? first : second;
      const Reply parsed = on.post("/client/parse/video", {{"url", url}}, token);
      if (parsed.status != 200 || parsed.state() != 0) report(name + " parse: " + parsed.body);
      sent.insert(url);
      const Reply page = first.post("/client/customer/job/page", {{"pageNo", "1"}, {"pageSize", "20"}}, token);
      if (page.state() != 0) report(name + " page: " + page.body);
    }
    for (Instance* on : {&first, &second}) {
      const Reply page = on->post("/client/customer/job/page", {{"pageNo", "1"}, {"pageSize", "20"}}, token);
      if (page.state() != 0) {
        report(name + " page: " + page.body);
        continue;
      }
      std::multiset<std::string> listed;
      for (const auto& job : page.message()["list"]) listed.insert(job["name"].get<std::string>());
      if (page.message()["count"] != kParses || listed != std::multiset<std::string>(sent.begin(), sent.end())) {
        report(name + " history: " + page.body);
      }
    }
  });

  EXPECT_EQ(failures, 0);
  for (const auto& line : reports) ADD_FAILURE() << line;
  EXPECT_EQ(database_->number("SELECT count(*) FROM customers"), kClients);
  EXPECT_EQ(database_->number("SELECT count(*) FROM jobs"), kClients * kParses);
  EXPECT_EQ(database_->number("SELECT count(*) FROM (SELECT customer_id, name FROM jobs GROUP BY 1, 2 HAVING count(*) > 1) d"), 0);
}

}  // namespace
}  // namespace kelvo::testing
