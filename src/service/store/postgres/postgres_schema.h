#pragma once
// The tables of the PostgreSQL store and the steps that build them.
#include <pqxx/connection>
#include <pqxx/transaction_base>

namespace kelvo::service::store::postgres {

// Brings the database up to the newest schema this build knows. Safe when
// several instances start at once: they take turns on an advisory lock.
// Throws std::runtime_error for a database written by a newer service.
void migrate(pqxx::connection& connection);

// The version a database is at (0 before the first migration).
int schemaVersion(pqxx::transaction_base& work);

// How many versions this build knows.
int knownSchemaVersion();

}  // namespace kelvo::service::store::postgres
