/*
 * Picks the storage engine from the address: PostgreSQL when readDatabaseAddress says so, SQLite
 * for anything else, each store getting only the address's target part.
 */
#include "service/store/open_store.h"

#include "service/store/database_address.h"
#include "service/store/postgres/postgres_store.h"
#include "service/store/sqlite/sqlite_store.h"

namespace kelvo::service::store {

std::unique_ptr<Store> openStore(const std::string& url) {
  const DatabaseAddress address = readDatabaseAddress(url);
  if (address.engine == DatabaseAddress::Engine::postgres) return std::make_unique<PostgresStore>(address.target);
  return std::make_unique<SqliteStore>(address.target);
}

}  // namespace kelvo::service::store
