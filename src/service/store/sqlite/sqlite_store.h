#pragma once
// The store in one SQLite file.
#include <memory>
#include <string>

#include "service/store/sql/sql_store.h"
#include "service/store/sqlite/sqlite_engine.h"

namespace kelvo::service::store {

class SqliteStore final : public sql::SqlStore {
 public:
  explicit SqliteStore(const std::string& path)  // throws std::runtime_error
      : SqlStore(std::make_unique<sqlite::SqliteEngine>(path)) {}
};

}  // namespace kelvo::service::store
