#pragma once
// The shared store's engine on a PostgreSQL database, for a service that runs
// as several instances sharing their state. Same tables and migrations as
// SQLite's; prepared statements only; a small pool of connections so requests
// on different threads do not queue behind one another. Each operation that
// must not be split (one account per name, one send per minute, a code or a
// state taken once) is a single statement or one transaction, so concurrent
// callers on any instance see it happen whole.
#include <cstddef>
#include <memory>
#include <string>

#include "service/store/sql/engine.h"

namespace kelvo::service::store::postgres {

class ConnectionPool;

class PostgresEngine final : public sql::Engine {
 public:
  static constexpr std::size_t kDefaultConnections = 8;

  // `url` as libpq takes it ("postgresql://user@host:port/database?..."). Opens
  // one connection and migrates; throws std::runtime_error with a readable
  // text (and no password) when that fails.
  explicit PostgresEngine(const std::string& url, std::size_t connections = kDefaultConnections);
  ~PostgresEngine() override;
  PostgresEngine(const PostgresEngine&) = delete;
  PostgresEngine& operator=(const PostgresEngine&) = delete;

  std::int64_t run(sql::Id statement, const sql::Values& values, const sql::EachRow& each) override;
  void together(const std::function<void(sql::Runner&)>& body) override;
  std::optional<CustomerId> createCustomer(const NewCustomer& customer) override;
  JobPage jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) override;
  std::optional<MergeJob> claimMerge(const std::string& owner, std::int64_t now, std::int64_t leaseUntil) override;
  int schemaVersion() override;

 private:
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace kelvo::service::store::postgres
