#pragma once
// The tables of the SQLite store and the steps that build them.
#include "service/store/sqlite/sqlite_connection.h"

namespace kelvo::service::store::sqlite {

// Brings the file up to the newest schema this build knows, in one write
// transaction, so processes opening the file together take turns. Throws
// std::runtime_error for a file written by a newer service.
void migrate(Connection& db);

// The version the file is at (0 before the first migration).
int schemaVersion(Connection& db);

}  // namespace kelvo::service::store::sqlite
