#pragma once
// The store in a PostgreSQL database, shared by the service's instances.
#include <cstddef>
#include <memory>
#include <string>

#include "service/store/postgres/postgres_engine.h"
#include "service/store/sql/sql_store.h"

namespace kelvo::service::store {

class PostgresStore final : public sql::SqlStore {
 public:
  static constexpr std::size_t kDefaultConnections = postgres::PostgresEngine::kDefaultConnections;

  // Throws std::runtime_error with a readable text (and no password) when the
  // database cannot be opened or migrated.
  explicit PostgresStore(const std::string& url, std::size_t connections = kDefaultConnections)
      : SqlStore(std::make_unique<postgres::PostgresEngine>(url, connections)) {}
};

}  // namespace kelvo::service::store
