#pragma once
// One open SQLite file and the statements prepared on it. A statement is
// prepared the first time its text is used and kept for the next use: the
// store's texts are a fixed, small set, and preparing costs more than running
// the short queries themselves. Not thread-safe: the store uses it under a lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/store/sql/rows.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::service::store::sqlite {

using sql::Value;

class Connection {
 public:
  explicit Connection(const std::string& path);  // throws std::runtime_error
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Many statements in one text, for migrations and settings (fixed text, no input).
  void executeScript(std::string_view sql);
  void useWriteAheadLog();
  void rollback();
  std::int64_t changes() const;
  std::int64_t lastInsertId() const;
  [[noreturn]] void fail(std::string_view what) const;

 private:
  friend class Statement;
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Kept> kept_;
};

// A statement of the connection, for one use: bound, stepped, then reset for
// the next user when it goes (which also ends its read of the file). While a
// row is ready, the statement is that row.
class Statement final : public sql::Row {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(const std::vector<Value>& values);
  // True while a row is ready.
  bool step();
  // Runs to the end; false when a constraint refused it.
  bool runAllowingConstraint();
  std::int64_t integer(int column) const override;
  std::string text(int column) const override;
  bool flag(int column) const override { return integer(column) != 0; }

 private:
  Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
  Connection::Kept* kept_ = nullptr;  // null when the text was already in use and this one is private
};

// Runs a statement to its end.
void execute(Connection& connection, std::string_view sql, const std::vector<Value>& values = {});

}  // namespace kelvo::service::store::sqlite
