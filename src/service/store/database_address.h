#pragma once
// What a database address given to the service names.
#include <string>

namespace kelvo::service::store {

struct DatabaseAddress {
  enum class Engine { sqlite, postgres };
  Engine engine = Engine::sqlite;
  // The SQLite file's path, or the PostgreSQL address as libpq takes it.
  std::string target;
};

// "sqlite:///abs/path.db", "sqlite:relative.db", a plain file path, or
// "postgres://" / "postgresql://...". Throws std::runtime_error with a
// readable text (and no password) for another kind or a missing file name.
DatabaseAddress readDatabaseAddress(const std::string& url);

// The address with any password replaced by "***", for messages and logs.
std::string withoutPassword(const std::string& url);

}  // namespace kelvo::service::store
