#pragma once
// A fresh, empty database of either kind for one test, removed afterwards:
// a file in a temporary folder for SQLite, a new database in the cluster named
// by KELVO_TEST_POSTGRES_URL for PostgreSQL (scripts/test-postgres.sh starts
// one; ./test.sh does it for the whole run). Also a way around the store, to
// read or change what it wrote the way an operator would.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <pqxx/pqxx>

#include "support/machine_needs.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

enum class Backend { Sqlite, Postgres };

inline std::string backendName(Backend backend) { return backend == Backend::Sqlite ? "Sqlite" : "Postgres"; }
inline std::ostream& operator<<(std::ostream& out, Backend backend) { return out << backendName(backend); }

inline const char* postgresUrlVariable() { return "KELVO_TEST_POSTGRES_URL"; }

inline std::string postgresSkipReason() {
  return std::string(postgresUrlVariable()) +
         " is not set, so the PostgreSQL variant is skipped. Run ./test.sh, or start a cluster with "
         "scripts/test-postgres.sh start and export " + postgresUrlVariable() + "=$(cat build/postgres-url)";
}

// The same address naming another database ("postgresql://u@h:p/OLD?x=y").
inline std::string withDatabase(const std::string& url, const std::string& database) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a postgresql:// address: " + url);
  const auto query = url.find('?', scheme);
  const auto path = url.find('/', scheme + 3);
  const std::string tail = query == std::string::npos ? std::string() : url.substr(query);
  if (path == std::string::npos || (query != std::string::npos && path > query)) {
    return url.substr(0, query) + "/" + database + tail;
  }
  return url.substr(0, path) + "/" + database + tail;
}

class TestDatabase {
 public:
  // nullopt when the backend is PostgreSQL and no cluster is given.
  static std::unique_ptr<TestDatabase> make(Backend backend) {
    if (backend == Backend::Sqlite) return std::make_unique<TestDatabase>();
    const char* base = std::getenv(postgresUrlVariable());
    if (!base || !*base) return nullptr;
    return std::make_unique<TestDatabase>(base);
  }

  // A SQLite file in a fresh folder.
  TestDatabase() : folder_(std::make_unique<TempDir>()) {
    sqlitePath_ = (*folder_ / "store.db").string();
    url_ = "sqlite://" + sqlitePath_;
  }

  // A new database in the cluster at `adminUrl`.
  explicit TestDatabase(const std::string& adminUrl) : adminUrl_(adminUrl) {
    // Unique across the test programs ctest runs side by side.
    static std::atomic<int> made{0};
    postgresDatabase_ = "kelvo_test_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
    pqxx::connection admin(adminUrl_);
    pqxx::nontransaction work(admin);
    work.exec("DROP DATABASE IF EXISTS " + work.quote_name(postgresDatabase_) + " WITH (FORCE)");
    work.exec("CREATE DATABASE " + work.quote_name(postgresDatabase_));
    url_ = withDatabase(adminUrl_, postgresDatabase_);
  }

  ~TestDatabase() {
    if (!postgresDatabase_.empty()) {
      try {
        pqxx::connection admin(adminUrl_);
        pqxx::nontransaction work(admin);
        work.exec("DROP DATABASE IF EXISTS " + work.quote_name(postgresDatabase_) + " WITH (FORCE)");
      } catch (const std::exception&) {
        // The cluster goes at the end of the run anyway.
      }
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Backend backend() const { return postgresDatabase_.empty() ? Backend::Sqlite : Backend::Postgres; }
  // What openStore takes.
  const std::string& url() const { return url_; }

  // PostgreSQL only: lets new connections to this database in, or keeps
  // them out (those open stay), as a database out of reach does.
  void allowConnections(bool allowed) {
    pqxx::connection admin(adminUrl_);
    pqxx::nontransaction work(admin);
    work.exec("ALTER DATABASE " + work.quote_name(postgresDatabase_) + " ALLOW_CONNECTIONS " +
              (allowed ? "true" : "false"));
  }

  // PostgreSQL only: runs a statement on the cluster's maintenance database,
  // which stays reachable when this one is not.
  void executeAsAdmin(const std::string& sql) {
    pqxx::connection admin(adminUrl_);
    pqxx::nontransaction work(admin);
    work.exec(sql);
  }

  // Runs a statement with no answer, bypassing the store.
  void execute(const std::string& sql) {
    if (backend() == Backend::Postgres) {
      pqxx::connection connection(url_);
      pqxx::nontransaction work(connection);
      work.exec(sql);
      return;
    }
    Sqlite db(sqlitePath_);
    char* error = nullptr;
    if (sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "unknown";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }

  // Fills this empty database with one the first service wrote: the first
  // schema and a few records (tests/service/support/schemas/first-schema.*.sql: the
  // customers me@example.com and other@example.com, ids 1 and 2, and the
  // records left after two of six were removed).
  void loadFirstSchema() {
    const std::string file = std::string(KELVO_SOURCE_DIR) + "/tests/service/support/schemas/first-schema." +
                             (backend() == Backend::Sqlite ? "sqlite" : "postgres") + ".sql";
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file);
    execute(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }

  // The first column of the first row as a number (nullopt: no row).
  std::optional<long long> number(const std::string& sql) {
    if (backend() == Backend::Postgres) {
      pqxx::connection connection(url_);
      pqxx::nontransaction work(connection);
      const pqxx::result rows = work.exec(sql);
      if (rows.empty()) return std::nullopt;
      return rows[0][0].as<long long>();
    }
    Sqlite db(sqlitePath_);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db.handle));
    }
    std::optional<long long> answer;
    if (sqlite3_step(statement) == SQLITE_ROW) answer = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return answer;
  }

 private:
  struct Sqlite {
    explicit Sqlite(const std::string& path) {
      if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
      sqlite3_busy_timeout(handle, 5000);
    }
    ~Sqlite() { sqlite3_close(handle); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;
    sqlite3* handle = nullptr;
  };

  std::unique_ptr<TempDir> folder_;
  std::string sqlitePath_;
  std::string adminUrl_;
  std::string postgresDatabase_;
  std::string url_;
};

}  // namespace kelvo::testing
