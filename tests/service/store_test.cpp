// The SQLite store: migrations, reopening, and the addresses it accepts.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "service/store/sqlite_store.h"
#include "support/temp_dir.h"

namespace kelvo::service::store {
namespace {

using kelvo::testing::TempDir;

// These tests run the SQLite store against real files, each in its own temporary directory. Most
// go through the store's own calls. Two also open the same file with the plain sqlite3 API, one to
// alter the schema version behind the store's back and one to read the journal mode independently.
TEST(SqliteStore, ReopeningKeepsEverythingAndTheSchemaVersion) {
  TempDir dir;
  const std::string path = (dir / "s.db").string();
  CustomerId id = 0;
  {
    SqliteStore store(path);
    EXPECT_EQ(store.schemaVersion(), 1);
    id = store.createCustomer({"me@example.com", "", "", "hash", "", "", 1}).value();
    store.addJob({0, id, "1", "http://127.0.0.1/a", "A", "", "VIDEO_DOWNLOAD", 2, "{}", 5, 5});
  }
  // The first store went out of scope above, so what this one returns can only have come from the
  // file.
  SqliteStore again(path);
  EXPECT_EQ(again.schemaVersion(), 1);
  EXPECT_EQ(again.customerByName("me@example.com")->id, id);
  EXPECT_EQ(again.jobs(id, {}, 0, 20).count, 1);
  // A name already taken gives an empty result, not an exception, even though the password hash
  // differs.
  EXPECT_FALSE(again.createCustomer({"me@example.com", "", "", "other", "", "", 2}));
}

TEST(SqliteStore, ADatabaseFromANewerServiceIsNotTouched) {
  TempDir dir;
  const std::string path = (dir / "s.db").string();
  { SqliteStore store(path); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Any number above the 1 this store reports would do; 99 leaves room for later migrations.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  try {
    SqliteStore newer(path);
    FAIL() << "opened a schema it does not know";
  } catch (const std::runtime_error& error) {
    // Other failures may throw runtime_error too, so the text has to show that the version was the
    // reason.
    EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos);
  }
}

TEST(SqliteStore, WalJournal) {
  TempDir dir;
  SqliteStore store((dir / "s.db").string());
  store.createCustomer({"a@example.com", "", "", "", "", "", 1});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "s.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // WAL mode is recorded in the database file, so a second connection sees what the store set.
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST(SqliteStore, DatabaseAddresses) {
  TempDir dir;
  EXPECT_NO_THROW(openStore("sqlite://" + (dir / "a.db").string()));
  EXPECT_NO_THROW(openStore("sqlite:" + (dir / "b.db").string()));
  EXPECT_NO_THROW(openStore((dir / "c.db").string()));
  // The last path lies in a directory that was never made: opening may create a file, but not its
  // parent.
  const std::vector<std::string> bad = {"postgres://127.0.0.1/k", "mysql://127.0.0.1/k", "sqlite://", "",
                                       (dir / "missing" / "d.db").string()};
  for (const std::string& address : bad) {
    EXPECT_THROW(openStore(address), std::runtime_error) << address;
  }
}

TEST(SqliteStore, CodesAndStatesAreTakenOnce) {
  TempDir dir;
  SqliteStore store((dir / "s.db").string());
  EXPECT_TRUE(store.putCodeUnlessRecent({"a", "h1", 100, 700, 0}, 40));
  // The refused call must leave the stored code alone, so h1 is still there below.
  EXPECT_FALSE(store.putCodeUnlessRecent({"a", "h2", 130, 730, 0}, 70));  // sent at 100, after 70
  EXPECT_EQ(store.code("a")->hash, "h1");
  // The result includes the try being counted; a name without a code gives 0.
  EXPECT_EQ(store.countCodeTry("a"), 1);
  EXPECT_EQ(store.countCodeTry("a"), 2);
  EXPECT_EQ(store.countCodeTry("nobody"), 0);
  // A wrong hash must not use up the code, or the right one would fail next.
  EXPECT_FALSE(store.consumeCode("a", "h2"));
  EXPECT_TRUE(store.consumeCode("a", "h1"));
  EXPECT_FALSE(store.consumeCode("a", "h1"));

  store.putOAuthState({"s1", "google", "http://127.0.0.1:5000", 1000});
  EXPECT_EQ(store.takeOAuthState("s1")->returnTo, "http://127.0.0.1:5000");
  // Taking a state removes it, so a second take finds nothing.
  EXPECT_FALSE(store.takeOAuthState("s1"));
}

}  // namespace
}  // namespace kelvo::service::store
