#pragma once
// One database as the shared store uses it: the shared statements run, and
// the few operations each database does its own way.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/store/sql/rows.h"
#include "service/store/sql/statements.h"

namespace kelvo::service::store::sql {

using EachRow = std::function<void(const Row&)>;

class Runner {
 public:
  // Runs the statement to its end, handing each row it answers to `each`;
  // answers how many rows it changed. Safe from many threads at once.
  virtual std::int64_t run(Id statement, const Values& values, const EachRow& each = {}) = 0;

 protected:
  ~Runner() = default;
};

class Engine : public Runner {
 public:
  virtual ~Engine() = default;

  // Runs the statements of `body` as one unit: a transaction in PostgreSQL,
  // where instances share the database; one turn of the store's lock in SQLite.
  virtual void together(const std::function<void(Runner&)>& body) = 0;

  // nullopt when the name (or the provider's user id) already has an account.
  virtual std::optional<CustomerId> createCustomer(const NewCustomer& customer) = 0;
  virtual JobPage jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) = 0;
  // Of several callers at once, on any instance, each gets a different row.
  virtual std::optional<MergeJob> claimMerge(const std::string& owner, std::int64_t now, std::int64_t leaseUntil) = 0;
  virtual int schemaVersion() = 0;
};

}  // namespace kelvo::service::store::sql
