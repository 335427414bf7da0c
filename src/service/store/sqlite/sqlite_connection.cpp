/*
 * Wraps one SQLite handle and lends out the statements prepared on it, keyed by their exact text.
 * A Statement borrows the kept entry for its text, or prepares a private one if that entry is
 * already lent, and its destructor gives it back. Callers bind, step, then read columns while a
 * row is ready. Unexpected results end in Connection::fail, which throws with SQLite's own
 * message. Each Statement must go before its Connection, whose destructor finalizes the kept ones.
 */
#include "service/store/sqlite/sqlite_connection.h"

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kelvo::service::store::sqlite {

Connection::Connection(const std::string& path) {
  // Used under the store's own lock only: SQLite's lock around every call
  // (each column read of each row) would be taken for nothing.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close; a null handle means
    // SQLite could not allocate one.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open the database " + path + ": " + why);
  }
  sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection() {
  // sqlite3_close refuses to close a handle that still has unfinalized statements, so they go
  // first.
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
  sqlite3_close(db_);
}

void Connection::executeScript(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown";
    sqlite3_free(error);
    throw std::runtime_error("migrating the database: " + message);
  }
}

void Connection::useWriteAheadLog() {
  // Instances opening a new file together race to switch it; the busy handler
  // does not cover this change, so the losers wait here and then find it done.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    // The low byte is the primary code: an extended 261 (SQLITE_BUSY_RECOVERY) & 0xff gives 5,
    // SQLITE_BUSY, and is retried too.
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > giveUp) {
      fail("switching the database to write-ahead logging");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The result is ignored: SQLite may already have rolled back by itself, and callers are about to
// rethrow the first error.
void Connection::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

std::int64_t Connection::changes() const { return sqlite3_changes(db_); }

std::int64_t Connection::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// Reads the handle's latest error, so call it before anything else runs on the connection.
void Connection::fail(std::string_view what) const {
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  auto [found, added] = connection.kept_.try_emplace(std::string(sql));
  // The pointer stays valid as the map grows: unordered_map never moves its elements on a rehash.
  if (!found->second.lent) kept_ = &found->second;
  if (kept_ && kept_->statement) {
    statement_ = kept_->statement;
  } else {
    const unsigned flags = kept_ ? SQLITE_PREPARE_PERSISTENT : 0;
    if (sqlite3_prepare_v3(connection.db_, sql.data(), static_cast<int>(sql.size()), flags, &statement_, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(statement_);
      // A throwing constructor gets no destructor call, so the entry just added is removed here.
      if (added) connection.kept_.erase(found);
      connection.fail("preparing a statement");
    }
    if (kept_) kept_->statement = statement_;
  }
  if (kept_) kept_->lent = true;
}

Statement::~Statement() {
  if (!kept_) {
    sqlite3_finalize(statement_);
    return;
  }
  sqlite3_reset(statement_);
  // A reset keeps the bound values, so they are cleared separately.
  sqlite3_clear_bindings(statement_);
  kept_->lent = false;
}

Statement& Statement::bind(const std::vector<Value>& values) {
  int index = 1;
  for (const Value& value : values) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(statement_, index, *number);
    } else {
      const std::string_view text = std::get<std::string_view>(value);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive this
      // call.
      sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    ++index;
  }
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.fail("running a statement");
}

bool Statement::runAllowingConstraint() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  // Covers every kind of constraint, not just a duplicate: 2067 (unique) & 0xff is 19,
  // SQLITE_CONSTRAINT.
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
  connection_.fail("running a statement");
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::text(int column) const {
  // The text is fetched before its length, since fetching may convert the value; NULL reads as an
  // empty string.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return bytes ? std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

void execute(Connection& connection, std::string_view sql, const std::vector<Value>& values) {
  Statement statement(connection, sql);
  statement.bind(values);
  while (statement.step()) {
  }
}

}  // namespace kelvo::service::store::sqlite
