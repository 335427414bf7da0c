// The stores: every behaviour the service relies on, on SQLite and on
// PostgreSQL alike, each test on a fresh database; then what only one engine
// has (SQLite's journal, PostgreSQL's connection pool).
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/store/database_address.h"
#include "service/store/open_store.h"
#include "service/store/postgres/postgres_schema.h"
#include "service/store/postgres/postgres_store.h"
#include "service/store/sql/statements.h"
#include "service/store/sqlite/sqlite_store.h"
#include "service/support/store_fixture.h"
#include "service/support/test_database.h"
#include "service/support/together.h"

namespace kelvo::service::store {
namespace {

using kelvo::testing::Backend;
using kelvo::testing::TempDir;
using kelvo::testing::TestDatabase;
using kelvo::testing::together;

NewCustomer named(const std::string& name, const std::string& hash = "hash") {
  return {name, "", "", hash, "", "", 1};
}

Job jobFor(CustomerId customer, const std::string& uid, int status = 2, const std::string& code = "VIDEO_DOWNLOAD") {
  return {0, customer, uid, "http://127.0.0.1/" + uid, "Title " + uid, "", code, status, "{}", 5, 6};
}

// The schema this service writes, counted by hand: a new migration raises it
// here as well, so that a migration added or lost on one engine shows.
constexpr long long kSchemaVersion = 5;

class Stores : public kelvo::testing::StoreTest {};

TEST_P(Stores, ReopeningKeepsEverythingAndTheSchemaVersion) {
  const CustomerId id = store().createCustomer(named("me@example.com")).value();
  store().addJob(jobFor(id, "1"));
  // Both engines' schemas move in step, one version per migration.
  const long long newest = kSchemaVersion;
  EXPECT_EQ(database().number("SELECT version FROM schema_version"), newest);

  const auto again = another();
  EXPECT_EQ(database().number("SELECT version FROM schema_version"), newest);
  EXPECT_EQ(database().number("SELECT count(*) FROM schema_version"), 1);
  EXPECT_EQ(again->customerByName("me@example.com")->id, id);
  EXPECT_EQ(again->jobs(id, {}, 0, 20).count, 1);
  EXPECT_FALSE(again->createCustomer(named("me@example.com", "other")));
}

TEST_P(Stores, ADatabaseFromANewerServiceIsNotTouched) {
  store().createCustomer(named("me@example.com"));
  database().execute("UPDATE schema_version SET version = 99");
  try {
    another();
    FAIL() << "opened a schema it does not know";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
  }
  EXPECT_EQ(database().number("SELECT version FROM schema_version"), 99);
  EXPECT_EQ(database().number("SELECT count(*) FROM customers"), 1);
}

TEST_P(Stores, InstancesStartingTogetherMigrateOnce) {
  // The fixture's store already made the schema; start over on an empty database.
  auto fresh = TestDatabase::make(GetParam());
  std::atomic<int> opened{0};
  together(8, [&](int) {
    try {
      openStore(fresh->url());
      ++opened;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  });
  EXPECT_EQ(opened, 8);
  EXPECT_EQ(fresh->number("SELECT version FROM schema_version"), kSchemaVersion);
  EXPECT_EQ(fresh->number("SELECT count(*) FROM schema_version"), 1);
}

TEST_P(Stores, Customers) {
  const CustomerId me = store().createCustomer({"me@example.com", "Me", "http://127.0.0.1/me.png", "h1", "", "", 10}).value();
  const CustomerId google = store().createCustomer({"google:42", "G", "", "", "google", "42", 11}).value();
  EXPECT_NE(me, google);

  const auto found = store().customerByName("me@example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, me);
  EXPECT_EQ(found->nickname, "Me");
  EXPECT_EQ(found->thumb, "http://127.0.0.1/me.png");
  EXPECT_EQ(found->passwordHash, "h1");
  EXPECT_EQ(found->createdAt, 10);
  EXPECT_EQ(store().customerById(google)->name, "google:42");
  EXPECT_EQ(store().customerByProvider("google", "42")->id, google);

  // Lookups that must find nothing, including the empty provider of password accounts.
  EXPECT_FALSE(store().customerById(google + 1000));
  EXPECT_FALSE(store().customerByName("ME@example.com"));
  EXPECT_FALSE(store().customerByProvider("wechat", "42"));
  EXPECT_FALSE(store().customerByProvider("", ""));

  // A taken name, or a provider's user id already linked, makes no second account.
  EXPECT_FALSE(store().createCustomer(named("me@example.com")));
  EXPECT_FALSE(store().createCustomer({"google:other", "", "", "", "google", "42", 12}));
  // Password accounts all have an empty provider: that is no clash.
  EXPECT_TRUE(store().createCustomer(named("you@example.com")));

  store().setPasswordHash(me, "h2");
  EXPECT_EQ(store().customerById(me)->passwordHash, "h2");
  EXPECT_EQ(store().customerById(google)->passwordHash, "");
}

TEST_P(Stores, TextComesBackAsItWent) {
  const std::vector<std::string> texts = {"",
                                          "O'Brien; DROP TABLE jobs; --",
                                          "\"quoted\" \\ back\\slash %_ wildcards",
                                          "中文标题 — ünïcödé 🎬",
                                          std::string(200000, 'x')};
  const CustomerId id = store().createCustomer(named("me@example.com")).value();
  for (const std::string& text : texts) {
    Job job = jobFor(id, "1");
    job.title = text;
    job.result = text;
    const std::int64_t jobId = store().addJob(job);
    const auto back = store().job(id, jobId);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title, text);
    EXPECT_EQ(back->result, text);
    EXPECT_EQ(store().jobs(id, {std::nullopt, "VIDEO_DOWNLOAD"}, 0, 1).list.at(0).title, text);
  }
}

TEST_P(Stores, TokensAreRevokedPerCustomer) {
  const CustomerId a = store().createCustomer(named("a@example.com")).value();
  const CustomerId b = store().createCustomer(named("b@example.com")).value();
  store().saveToken("ta1", a, 100);
  store().saveToken("ta2", a, 200);
  store().saveToken("tb", b, 300);
  const auto ta1 = store().token("ta1");
  ASSERT_TRUE(ta1);
  EXPECT_EQ(ta1->customer, a);
  EXPECT_EQ(ta1->expiresAt, 100);
  EXPECT_FALSE(ta1->revoked);
  EXPECT_FALSE(store().token("nope"));

  store().revokeTokens(a);
  EXPECT_TRUE(store().token("ta1")->revoked);
  EXPECT_TRUE(store().token("ta2")->revoked);
  EXPECT_FALSE(store().token("tb")->revoked);
}

TEST_P(Stores, CodesAndStatesAreTakenOnce) {
  EXPECT_TRUE(store().putCodeUnlessRecent({"a", "h1", 100, 700, 0}, 40));
  EXPECT_FALSE(store().putCodeUnlessRecent({"a", "h2", 130, 730, 0}, 70));  // sent at 100, after 70
  EXPECT_EQ(store().code("a")->hash, "h1");
  EXPECT_EQ(store().countCodeTry("a"), 1);
  EXPECT_EQ(store().countCodeTry("a"), 2);
  EXPECT_EQ(store().countCodeTry("nobody"), 0);
  EXPECT_FALSE(store().consumeCode("a", "h2"));
  EXPECT_TRUE(store().consumeCode("a", "h1"));
  EXPECT_FALSE(store().consumeCode("a", "h1"));

  store().putOAuthState({"s1", "google", "http://127.0.0.1:5000", 1000});
  EXPECT_EQ(store().takeOAuthState("s1")->returnTo, "http://127.0.0.1:5000");
  EXPECT_FALSE(store().takeOAuthState("s1"));
}

TEST_P(Stores, ANewCodeReplacesAnOldOneAndItsTries) {
  ASSERT_TRUE(store().putCodeUnlessRecent({"a", "h1", 100, 700, 0}, 40));
  store().countCodeTry("a");
  store().countCodeTry("a");
  EXPECT_TRUE(store().putCodeUnlessRecent({"a", "h2", 200, 800, 0}, 140));  // sent at 100, not after 140
  const auto code = store().code("a");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->hash, "h2");
  EXPECT_EQ(code->sentAt, 200);
  EXPECT_EQ(code->expiresAt, 800);
  EXPECT_EQ(code->tries, 0);
  EXPECT_FALSE(store().consumeCode("a", "h1"));
  store().deleteCode("a");
  EXPECT_FALSE(store().code("a"));
}

TEST_P(Stores, OldOAuthStatesAreForgottenWhenNewOnesCome) {
  store().putOAuthState({"old", "google", "r", 1000});
  store().putOAuthState({"recent", "wechat", "r", 1000 + 24 * 3600});
  store().putOAuthState({"new", "google", "r", 2000 + 24 * 3600});  // forgets what expired before 2000
  EXPECT_FALSE(store().takeOAuthState("old"));
  const auto recent = store().takeOAuthState("recent");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->provider, "wechat");
  EXPECT_EQ(recent->expiresAt, 1000 + 24 * 3600);
  EXPECT_TRUE(store().takeOAuthState("new"));
}

TEST_P(Stores, JobsNewestFirstInPagesAndFiltered) {
  const CustomerId me = store().createCustomer(named("me@example.com")).value();
  const CustomerId other = store().createCustomer(named("other@example.com")).value();
  // uid i: status 2 when i is even, else 1; code "VIDEO_MERGE" every third.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(store().addJob(jobFor(me, std::to_string(i), i % 2 == 0 ? 2 : 1,
                                        i % 3 == 0 ? "VIDEO_MERGE" : "VIDEO_DOWNLOAD")));
  }
  store().addJob(jobFor(other, "theirs"));

  const auto uids = [](const JobPage& page) {
    std::vector<std::string> out;
    for (const Job& job : page.list) out.push_back(job.uid);
    return out;
  };
  // A status below 0 or an empty code: no such filter.
  struct Case {
    int status;
    std::string code;
    std::int64_t offset, limit;
    std::int64_t count;
    std::vector<std::string> uids;
  };
  const std::vector<Case> cases = {
      {-1, "", 0, 5, 12, {"11", "10", "9", "8", "7"}},
      {-1, "", 5, 5, 12, {"6", "5", "4", "3", "2"}},
      {-1, "", 10, 5, 12, {"1", "0"}},
      {-1, "", 12, 5, 12, {}},
      {2, "", 0, 20, 6, {"10", "8", "6", "4", "2", "0"}},
      {-1, "VIDEO_MERGE", 0, 20, 4, {"9", "6", "3", "0"}},
      {2, "VIDEO_MERGE", 0, 20, 2, {"6", "0"}},
      {2, "VIDEO_MERGE", 1, 20, 2, {"0"}},
      {7, "", 0, 20, 0, {}},
      {-1, "NOTHING", 0, 20, 0, {}},
  };
  for (const Case& c : cases) {
    JobFilter filter;
    if (c.status >= 0) filter.status = c.status;
    if (!c.code.empty()) filter.serviceCode = c.code;
    const JobPage page = store().jobs(me, filter, c.offset, c.limit);
    const std::string label = std::to_string(c.status) + " " + c.code + " from " + std::to_string(c.offset);
    EXPECT_EQ(page.count, c.count) << label;
    EXPECT_EQ(uids(page), c.uids) << label;
  }

  const auto job = store().job(me, ids[4]);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->customer, me);
  EXPECT_EQ(job->uid, "4");
  EXPECT_EQ(job->name, "http://127.0.0.1/4");
  EXPECT_EQ(job->title, "Title 4");
  EXPECT_EQ(job->serviceCode, "VIDEO_DOWNLOAD");
  EXPECT_EQ(job->status, 2);
  EXPECT_EQ(job->result, "{}");
  EXPECT_EQ(job->createdAt, 5);
  EXPECT_EQ(job->endedAt, 6);
}

// The remaining records of `me`: (code, status) of uids 0, 2, 3 and 4 below.
struct TotalCase {
  std::optional<int> status;
  std::optional<std::string> code;
  std::int64_t count;
};
const std::vector<TotalCase> kTotalCases = {
    {std::nullopt, std::nullopt, 4}, {2, std::nullopt, 3},          {3, std::nullopt, 1},
    {1, std::nullopt, 0},            {std::nullopt, "VIDEO_DOWNLOAD", 3}, {2, "VIDEO_DOWNLOAD", 2},
    {2, "VIDEO_MERGE", 1},           {1, "VIDEO_MERGE", 0},         {std::nullopt, "NOTHING", 0},
};

// Adds six records to `me` and one to `other`, then removes two of `me`'s
// and tries to remove one of `me`'s as `other`.
void addAndRemoveSome(Store& store, CustomerId me, CustomerId other) {
  const std::vector<std::pair<std::string, int>> added = {{"VIDEO_DOWNLOAD", 2}, {"VIDEO_DOWNLOAD", 2},
                                                          {"VIDEO_DOWNLOAD", 3}, {"VIDEO_MERGE", 2},
                                                          {"VIDEO_DOWNLOAD", 2}, {"VIDEO_MERGE", 1}};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < added.size(); ++i) {
    ids.push_back(store.addJob(jobFor(me, std::to_string(i), added[i].second, added[i].first)));
  }
  store.addJob(jobFor(other, "theirs"));
  EXPECT_TRUE(store.deleteJob(me, ids[1]));
  EXPECT_TRUE(store.deleteJob(me, ids[5]));
  EXPECT_FALSE(store.deleteJob(me, ids[5]));
  EXPECT_FALSE(store.deleteJob(other, ids[0]));
}

void expectTotals(Store& store, CustomerId me, CustomerId other) {
  for (const TotalCase& c : kTotalCases) {
    const JobPage page = store.jobs(me, {c.status, c.code}, 0, 100);
    const std::string label = std::to_string(c.status.value_or(-1)) + " " + c.code.value_or("(any)");
    EXPECT_EQ(page.count, c.count) << label;
    EXPECT_EQ(page.count, static_cast<std::int64_t>(page.list.size())) << label;
  }
  EXPECT_EQ(store.jobs(other, {}, 0, 100).count, 1);
}

TEST_P(Stores, PageTotalsFollowEveryAddAndRemoval) {
  const CustomerId me = store().createCustomer(named("me@example.com")).value();
  const CustomerId other = store().createCustomer(named("other@example.com")).value();
  addAndRemoveSome(store(), me, other);
  expectTotals(store(), me, other);
  expectTotals(*another(), me, other);
}

TEST_P(Stores, TrimmingRemovesTheOldestUntilKeptButSparesOneStatus) {
  const CustomerId me = store().createCustomer(named("me@example.com")).value();
  const CustomerId other = store().createCustomer(named("other@example.com")).value();
  std::vector<std::int64_t> mine;
  for (const int status : {2, 1, 2, 2, 2}) {
    mine.push_back(store().addJob(jobFor(me, std::to_string(mine.size()), status)));
  }
  store().addJob(jobFor(other, "theirs"));
  const auto left = [&] {
    std::vector<std::int64_t> ids;
    for (const Job& job : store().jobs(me, {}, 0, 100).list) ids.push_back(job.id);
    return ids;
  };
  EXPECT_EQ(store().trimJobs(me, 10, 1), 0) << "fewer than kept";
  EXPECT_EQ(store().trimJobs(me, 3, 1), 2);
  EXPECT_EQ(left(), (std::vector<std::int64_t>{mine[4], mine[3], mine[1]})) << "the oldest finished ones went";
  EXPECT_EQ(store().trimJobs(me, 0, 1), 2);
  EXPECT_EQ(left(), (std::vector<std::int64_t>{mine[1]})) << "the spared status stays past the cap";
  EXPECT_EQ(store().jobs(other, {}, 0, 100).count, 1);
}

TEST_P(Stores, RecordsOfADatabaseFromBeforeTheTotalsAreCountedOnOpening) {
  // A database written by the first service: the records without their totals.
  auto old = TestDatabase::make(GetParam());
  old->loadFirstSchema();
  ASSERT_EQ(old->number("SELECT version FROM schema_version"), 1);
  const auto upgraded = openStore(old->url());
  EXPECT_EQ(old->number("SELECT version FROM schema_version"), kSchemaVersion);
  const CustomerId me = upgraded->customerByName("me@example.com")->id;
  const CustomerId other = upgraded->customerByName("other@example.com")->id;
  expectTotals(*upgraded, me, other);
  // And they follow every change from then on.
  upgraded->addJob(jobFor(me, "6"));
  EXPECT_EQ(upgraded->jobs(me, {}, 0, 100).count, 5);
  const auto made = upgraded->createCustomer(named("new@example.com"));
  ASSERT_TRUE(made) << "a new customer gets an id of its own after the old ones";
  EXPECT_GT(*made, other);
}

TEST_P(Stores, ACustomerReachesOnlyTheirOwnJobs) {
  const CustomerId me = store().createCustomer(named("me@example.com")).value();
  const CustomerId other = store().createCustomer(named("other@example.com")).value();
  const std::int64_t mine = store().addJob(jobFor(me, "1"));
  const std::int64_t theirs = store().addJob(jobFor(other, "2"));

  EXPECT_FALSE(store().job(me, theirs));
  EXPECT_FALSE(store().deleteJob(me, theirs));
  EXPECT_TRUE(store().job(other, theirs));
  EXPECT_EQ(store().jobs(other, {}, 0, 20).count, 1);

  EXPECT_TRUE(store().deleteJob(me, mine));
  EXPECT_FALSE(store().deleteJob(me, mine));
  EXPECT_FALSE(store().job(me, mine));
  EXPECT_EQ(store().jobs(me, {}, 0, 20).count, 0);
}

// Many callers at once, as the service's threads (and a second instance) are.

TEST_P(Stores, ParallelSignUpsOfDistinctNamesAllLand) {
  const auto second = another();
  std::vector<std::optional<CustomerId>> made(200);
  together(200, [&](int i) {
    Store& target = i % 2 == 0 ? store() : *second;
    made[static_cast<size_t>(i)] = target.createCustomer(named("user" + std::to_string(i) + "@example.com"));
  });
  std::set<CustomerId> ids;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(made[static_cast<size_t>(i)]) << i;
    ids.insert(*made[static_cast<size_t>(i)]);
    const auto found = store().customerByName("user" + std::to_string(i) + "@example.com");
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->id, *made[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(database().number("SELECT count(*) FROM customers"), 200);
}

TEST_P(Stores, ParallelSignUpsOfOneNameMakeOneAccount) {
  const auto second = another();
  std::vector<std::optional<CustomerId>> made(200);
  together(200, [&](int i) {
    Store& target = i % 2 == 0 ? store() : *second;
    made[static_cast<size_t>(i)] = target.createCustomer(named("same@example.com", "hash" + std::to_string(i)));
  });
  const auto winners = std::count_if(made.begin(), made.end(), [](const auto& id) { return id.has_value(); });
  EXPECT_EQ(winners, 1);
  const auto winner = std::find_if(made.begin(), made.end(), [](const auto& id) { return id.has_value(); });
  ASSERT_NE(winner, made.end());
  const auto found = store().customerByName("same@example.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, **winner);
  EXPECT_EQ(found->passwordHash, "hash" + std::to_string(winner - made.begin()));
  EXPECT_EQ(database().number("SELECT count(*) FROM customers"), 1);
}

TEST_P(Stores, ParallelJobsAreEachListedOnce) {
  const auto second = another();
  const CustomerId me = store().createCustomer(named("me@example.com")).value();
  std::vector<std::int64_t> ids(200);
  together(200, [&](int i) {
    Store& target = i % 2 == 0 ? store() : *second;
    ids[static_cast<size_t>(i)] = target.addJob(jobFor(me, std::to_string(i)));
  });
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 200u);

  std::vector<std::string> listed;
  std::int64_t previous = INT64_MAX;
  for (std::int64_t offset = 0;; offset += 30) {
    const JobPage page = store().jobs(me, {}, offset, 30);
    EXPECT_EQ(page.count, 200);
    if (page.list.empty()) break;
    for (const Job& job : page.list) {
      EXPECT_LT(job.id, previous) << "not newest first";
      previous = job.id;
      listed.push_back(job.uid);
    }
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.push_back(std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST_P(Stores, ParallelCodeUseIsCountedAndTakenOnce) {
  const auto second = another();
  // Sends in the same minute: one is stored.
  std::atomic<int> stored{0};
  together(50, [&](int i) {
    Store& target = i % 2 == 0 ? store() : *second;
    if (target.putCodeUnlessRecent({"a", "h" + std::to_string(i), 100, 700, 0}, 40)) ++stored;
  });
  EXPECT_EQ(stored, 1);
  const std::string hash = store().code("a")->hash;

  // Every try counted: the answers are 1..50, each once.
  std::vector<int> counts(50);
  together(50, [&](int i) {
    Store& target = i % 2 == 0 ? store() : *second;
    counts[static_cast<size_t>(i)] = target.countCodeTry("a");
  });
  std::sort(counts.begin(), counts.end());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(counts[static_cast<size_t>(i)], i + 1);

  std::atomic<int> consumed{0};
  together(50, [&](int i) {
    Store& target = i % 2 == 0 ? store() : *second;
    if (target.consumeCode("a", hash)) ++consumed;
  });
  EXPECT_EQ(consumed, 1);

  store().putOAuthState({"s", "google", "r", 1000});
  std::atomic<int> taken{0};
  together(50, [&](int i) {
    Store& target = i % 2 == 0 ? store() : *second;
    if (target.takeOAuthState("s")) ++taken;
  });
  EXPECT_EQ(taken, 1);
}

TEST_P(Stores, UsesAreCountedPerCustomerKindAndWindowAcrossInstances) {
  const auto other = another();
  // Half the uses through each store, as two instances would count them.
  std::vector<std::int64_t> counts(40);
  together(40, [&](int i) { counts[static_cast<size_t>(i)] = (i % 2 ? *other : store()).countUse(7, "parse", 600); });
  std::sort(counts.begin(), counts.end());
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<std::int64_t>(i) + 1);

  EXPECT_EQ(store().countUse(7, "merge", 600), 1) << "another kind counts apart";
  EXPECT_EQ(store().countUse(8, "parse", 600), 1) << "another customer counts apart";
  EXPECT_EQ(store().countUse(7, "parse", 660), 1) << "the next window starts again";

  store().forgetUsesBefore(660);
  EXPECT_EQ(database().number("SELECT count(*) FROM usage_counts"), 1);
  EXPECT_EQ(store().countUse(7, "parse", 600), 1) << "a forgotten window starts from nothing";
  EXPECT_EQ(other->countUse(7, "parse", 660), 2);
}

INSTANTIATE_TEST_SUITE_P(Both, Stores, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return kelvo::testing::backendName(info.param); });

// What one engine alone has.

TEST(SqliteStore, WalJournal) {
  TempDir dir;
  SqliteStore store((dir / "s.db").string());
  store.createCustomer({"a@example.com", "", "", "", "", "", 1});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "s.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST(SqliteStore, ReadsEveryStatementBothStoresShare) {
  EXPECT_EQ(sql::placeholders("a = $1 AND b = $12", '?'), "a = ?1 AND b = ?12");
  TempDir dir;
  SqliteStore store((dir / "s.db").string());  // for its tables
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "s.db").c_str(), &db), SQLITE_OK);
  std::vector<std::string> texts = {std::string(sql::kClaimableMerge), sql::claimMerge("$4")};
  for (const sql::Statement& statement : sql::statements()) texts.push_back(statement.text);
  for (const std::string& text : texts) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql::placeholders(text, '?').c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << ": " << text;
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

TEST(StoreAddresses, EachKindOpensAndBadOnesAreRefusedReadably) {
  TempDir dir;
  // Each form names the file it says: what one store wrote, a store opened on
  // the plain path reads back.
  const std::vector<std::pair<std::string, std::filesystem::path>> good = {
      {"sqlite://" + (dir / "a.db").string(), dir / "a.db"},
      {"sqlite:" + (dir / "b.db").string(), dir / "b.db"},
      {(dir / "c.db").string(), dir / "c.db"},
  };
  for (const auto& [address, file] : good) {
    const CustomerId made = openStore(address)->createCustomer(named("me@example.com")).value();
    ASSERT_TRUE(std::filesystem::exists(file)) << address;
    SqliteStore reader(file.string());
    const auto found = reader.customerByName("me@example.com");
    ASSERT_TRUE(found) << address;
    EXPECT_EQ(found->id, made) << address;
  }
  // Port 1 on the loopback: nothing listens there, so the connection is refused at once.
  const std::vector<std::string> bad = {"postgresql://kelvo:secret@127.0.0.1:1/k",
                                        "postgres://127.0.0.1:1/k?password=secret",
                                        "mysql://kelvo:secret@127.0.0.1/k",
                                        "sqlite://",
                                        "",
                                        (dir / "missing" / "d.db").string()};
  for (const std::string& address : bad) {
    try {
      openStore(address);
      ADD_FAILURE() << "opened " << address;
    } catch (const std::runtime_error& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
      EXPECT_FALSE(text.empty());
    }
  }
}

TEST(StoreAddresses, PasswordsAreLeftOutOfMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://u:pw@h:5/db", "postgresql://u:***@h:5/db"},
      {"postgresql://u@h/db?password=pw&sslmode=require", "postgresql://u@h/db?password=***&sslmode=require"},
      {"postgresql://u@h/db", "postgresql://u@h/db"},
      {"postgresql://h/db?x=a@b", "postgresql://h/db?x=a@b"},
      {"postgresql:///db?host=/tmp/s", "postgresql:///db?host=/tmp/s"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(withoutPassword(url), shown) << url;
}

class PostgresOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = TestDatabase::make(Backend::Postgres);
    KELVO_NEEDS(database_, kelvo::testing::postgresSkipReason());
  }
  std::optional<long long> connectionsToTheDatabase() {
    return database_->number("SELECT count(*) - 1 FROM pg_stat_activity WHERE datname = current_database()");
  }
  std::unique_ptr<TestDatabase> database_;
};

// A role of its own that PostgreSQL lets hold at most `limit` connections, so
// that one connection more than the pool may hold fails while it is being made.
class LimitedRole {
 public:
  LimitedRole(TestDatabase& database, const std::string& adminUrl)
      : database_(database), adminUrl_(adminUrl), name_("kelvo_pool_" + std::to_string(::getpid())) {
    pqxx::connection admin(adminUrl_);
    pqxx::nontransaction work(admin);
    work.exec("DROP ROLE IF EXISTS " + name_);
    work.exec("CREATE ROLE " + name_ + " LOGIN NOSUPERUSER");
    // The owner may make the store's tables in the database's public schema.
    database_.execute("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I OWNER TO " + name_ +
                      "', current_database()); END $$");
  }
  ~LimitedRole() {
    try {
      database_.execute("REASSIGN OWNED BY " + name_ + " TO CURRENT_USER");
      pqxx::connection admin(adminUrl_);
      pqxx::nontransaction work(admin);
      work.exec("DROP ROLE IF EXISTS " + name_);
    } catch (const std::exception&) {
      // The cluster goes at the end of the run anyway.
    }
  }
  LimitedRole(const LimitedRole&) = delete;
  LimitedRole& operator=(const LimitedRole&) = delete;

  // The test database's address, signing in as this role.
  std::string url() const {
    const std::string url = database_.url();
    const auto start = url.find("://") + 3;
    const auto at = url.find('@', start);
    const auto slash = url.find('/', start);
    const auto hostStart = at != std::string::npos && at < slash ? at + 1 : start;
    return url.substr(0, start) + name_ + "@" + url.substr(hostStart);
  }
  void limitTo(int connections) {
    pqxx::connection admin(adminUrl_);
    pqxx::nontransaction work(admin);
    work.exec("ALTER ROLE " + name_ + " CONNECTION LIMIT " + std::to_string(connections));
  }
  long long connections() {
    return *database_.number("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + name_ + "'");
  }

 private:
  TestDatabase& database_;
  std::string adminUrl_;
  std::string name_;
};

TEST_F(PostgresOnly, ThePoolNeverHoldsMoreConnectionsThanAllowed) {
  LimitedRole role(*database_, std::getenv(kelvo::testing::postgresUrlVariable()));
  PostgresStore store(role.url(), 3);
  // Opening migrated through a connection of its own; once that one has gone,
  // PostgreSQL refuses the role a fourth connection, so a pool that opened one
  // more than it may hold fails in the middle of the burst.
  while (role.connections() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  role.limitTo(3);
  const CustomerId me = store.createCustomer(named("me@example.com")).value();
  std::atomic<int> failures{0};
  together(60, [&](int i) {
    try {
      store.addJob(jobFor(me, std::to_string(i)));
      store.jobs(me, {}, 0, 20);
    } catch (const std::exception& error) {
      if (failures++ == 0) ADD_FAILURE() << error.what();
    }
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store.jobs(me, {}, 0, 1).count, 60);
  EXPECT_LE(role.connections(), 3) << "the pool keeps what it opened, up to its size";
}

TEST_F(PostgresOnly, DroppedConnectionsAreReplaced) {
  PostgresStore store(database_->url(), 2);
  const CustomerId me = store.createCustomer(named("me@example.com")).value();
  // What a server restart or an administrator does to the store's connections.
  database_->execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  int failures = 0;
  std::optional<Customer> found;
  for (int attempt = 0; attempt < 3 && !found; ++attempt) {
    try {
      found = store.customerById(me);
    } catch (const std::runtime_error& error) {
      ++failures;
      EXPECT_NE(std::string(error.what()).find("connection"), std::string::npos) << error.what();
    }
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "me@example.com");
  EXPECT_LE(failures, 1);
}

TEST_F(PostgresOnly, TextPostgresCannotHoldIsRefusedAndNothingChanges) {
  PostgresStore store(database_->url());
  const CustomerId me = store.createCustomer(named("me@example.com")).value();
  const std::vector<std::string> texts = {std::string("me@example.com\0tail", 19), "bad \xff\xfe bytes"};
  for (const std::string& text : texts) {
    EXPECT_THROW(store.createCustomer(named(text)), std::exception);
    EXPECT_THROW(store.customerByName(text), std::exception);
    Job job = jobFor(me, "1");
    job.title = text;
    EXPECT_THROW(store.addJob(job), std::exception);
  }
  EXPECT_EQ(database_->number("SELECT count(*) FROM customers"), 1);
  EXPECT_EQ(store.jobs(me, {}, 0, 20).count, 0);
}

TEST_F(PostgresOnly, TheSchemaVersionIsReported) {
  PostgresStore store(database_->url());
  EXPECT_EQ(store.schemaVersion(), kSchemaVersion);
}

}  // namespace
}  // namespace kelvo::service::store
