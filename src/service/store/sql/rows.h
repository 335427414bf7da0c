#pragma once
// Rows as either engine hands them over, read into the stores' records in
// one place, in the column orders statements.h lists.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/store/account_store.h"
#include "service/store/history_store.h"
#include "service/store/merge_queue.h"
#include "service/store/sign_in_states.h"

namespace kelvo::service::store::sql {

// A value bound to a placeholder; a text is read while the statement runs.
using Value = std::variant<std::int64_t, std::string_view>;
using Values = std::vector<Value>;

class Row {
 public:
  virtual std::int64_t integer(int column) const = 0;
  virtual std::string text(int column) const = 0;
  // A true/false column: 0 or 1 in SQLite, a boolean in PostgreSQL.
  virtual bool flag(int column) const = 0;

 protected:
  ~Row() = default;
};

Customer readCustomer(const Row& row);
TokenRecord readToken(const Row& row);
CodeRecord readCode(const Row& row);
Job readJob(const Row& row);
MergeJob readMergeJob(const Row& row);
OAuthState readSignInState(const Row& row);

// The values of insertCustomer, in its order.
Values customerValues(const NewCustomer& customer);

}  // namespace kelvo::service::store::sql
