#pragma once
// The shared store's engine on one SQLite file: WAL journal, migrations
// applied at open, prepared statements only (each prepared once and kept).
// One connection, used under a lock: SQLite serialises writers anyway, and
// the service's statements are short.
#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "service/store/sql/engine.h"

namespace kelvo::service::store::sqlite {

class Connection;

class SqliteEngine final : public sql::Engine {
 public:
  explicit SqliteEngine(const std::string& path);  // throws std::runtime_error
  ~SqliteEngine() override;
  SqliteEngine(const SqliteEngine&) = delete;
  SqliteEngine& operator=(const SqliteEngine&) = delete;

  std::int64_t run(sql::Id statement, const sql::Values& values, const sql::EachRow& each) override;
  void together(const std::function<void(sql::Runner&)>& body) override;
  std::optional<CustomerId> createCustomer(const NewCustomer& customer) override;
  JobPage jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) override;
  std::optional<MergeJob> claimMerge(const std::string& owner, std::int64_t now, std::int64_t leaseUntil) override;
  int schemaVersion() override;

 private:
  class Held;
  std::int64_t runLocked(sql::Id statement, const sql::Values& values, const sql::EachRow& each);

  // The shared statements in SQLite's words, by id.
  std::array<std::string, sql::kStatements> texts_;
  const std::string claimable_;
  const std::string claim_;
  std::mutex mutex_;
  std::unique_ptr<Connection> db_;
};

}  // namespace kelvo::service::store::sqlite
