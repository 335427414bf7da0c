#include "service/store/sqlite/sqlite_engine.h"

#include "service/store/sqlite/sqlite_connection.h"
#include "service/store/sqlite/sqlite_schema.h"

namespace kelvo::service::store::sqlite {
namespace {

std::string inSqliteWords(std::string_view text) { return sql::placeholders(text, '?'); }

}  // namespace

// The runner `together` hands its body: the lock is held already.
class SqliteEngine::Held final : public sql::Runner {
 public:
  explicit Held(SqliteEngine& engine) : engine_(engine) {}
  // Goes straight to runLocked: the mutex is not recursive, so calling the engine's own run from
  // inside together would lock it twice.
  std::int64_t run(sql::Id statement, const sql::Values& values, const sql::EachRow& each) override {
    return engine_.runLocked(statement, values, each);
  }

 private:
  SqliteEngine& engine_;
};

SqliteEngine::SqliteEngine(const std::string& path)
    : claimable_(inSqliteWords(sql::kClaimableMerge)),
      claim_(inSqliteWords(sql::claimMerge("$4"))),
      db_(std::make_unique<Connection>(path)) {
  for (std::size_t i = 0; i < sql::kStatements; ++i) texts_[i] = inSqliteWords(sql::statements()[i].text);
  // The journal mode and foreign_keys cannot be changed inside a transaction, so both are set
  // before migrate opens one.
  db_->useWriteAheadLog();
  db_->executeScript("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
  migrate(*db_);
}

// Defaulted here because unique_ptr needs the complete Connection type to destroy it, and the
// header only declares it.
SqliteEngine::~SqliteEngine() = default;

std::int64_t SqliteEngine::run(sql::Id statement, const sql::Values& values, const sql::EachRow& each) {
  const std::lock_guard lock(mutex_);
  return runLocked(statement, values, each);
}

std::int64_t SqliteEngine::runLocked(sql::Id statement, const sql::Values& values, const sql::EachRow& each) {
  Statement s(*db_, texts_[static_cast<std::size_t>(statement)]);
  s.bind(values);
  while (s.step()) {
    // The row passed on is the statement itself, so it is valid only during the call. Without a
    // callback the rows are still stepped through.
    if (each) each(s);
  }
  // Counts the rows of the latest insert, update or delete; a SELECT leaves the earlier figure
  // standing.
  return db_->changes();
}

void SqliteEngine::together(const std::function<void(sql::Runner&)>& body) {
  const std::lock_guard lock(mutex_);
  Held held(*this);
  body(held);
}

std::optional<CustomerId> SqliteEngine::createCustomer(const NewCustomer& customer) {
  // A refused insert takes no id from the sequence, as an ON CONFLICT one would.
  const std::lock_guard lock(mutex_);
  Statement s(*db_, texts_[static_cast<std::size_t>(sql::Id::insertCustomer)]);
  s.bind(sql::customerValues(customer));
  if (!s.runAllowingConstraint()) return std::nullopt;
  return db_->lastInsertId();
}

JobPage SqliteEngine::jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) {
  // Only the filters given are written into the text: four kept statements,
  // each planned for what it filters on.
  std::string where = " WHERE customer_id = ?";
  sql::Values values{customer};
  if (filter.status) {
    where += " AND status = ?";
    values.emplace_back(std::int64_t{*filter.status});
  }
  if (filter.serviceCode) {
    where += " AND service_code = ?";
    values.emplace_back(std::string_view(*filter.serviceCode));
  }
  const std::lock_guard lock(mutex_);
  // One read of the file for both: the total agrees with the list, and the
  // file's locks are taken and given back once.
  execute(*db_, "BEGIN");
  try {
    JobPage page;
    {
      Statement s(*db_, "SELECT coalesce(sum(n), 0) FROM job_counts" + where);
      s.bind(values);
      if (s.step()) page.count = s.integer(0);
    }
    values.emplace_back(limit);
    values.emplace_back(offset);
    {
      Statement s(*db_, "SELECT " + std::string(sql::kListedJobColumns) + " FROM jobs" + where +
                            " ORDER BY id DESC LIMIT ? OFFSET ?");
      s.bind(values);
      while (s.step()) page.list.push_back(sql::readJob(s));
    }
    execute(*db_, "COMMIT");
    return page;
  } catch (...) {
    db_->rollback();
    throw;
  }
}

std::optional<MergeJob> SqliteEngine::claimMerge(const std::string& owner, std::int64_t now,
                                                 std::int64_t leaseUntil) {
  const std::lock_guard lock(mutex_);
  // Another process may share the file: the write lock is taken before the
  // choice, so no two of them choose the same row.
  execute(*db_, "BEGIN IMMEDIATE");
  try {
    std::optional<MergeJob> claimed;
    std::optional<std::int64_t> id;
    {
      Statement s(*db_, claimable_);
      // The text refers to its second value only, so owner is passed to keep now at number 2.
      s.bind({owner, now});
      if (s.step()) id = s.integer(0);
    }
    if (id) {
      Statement s(*db_, claim_);
      // The chosen id is the fourth value, matching the "$4" given to sql::claimMerge in the
      // constructor.
      s.bind({owner, now, leaseUntil, *id});
      if (s.step()) claimed = sql::readMergeJob(s);
      while (s.step()) {
      }
    }
    execute(*db_, "COMMIT");
    return claimed;
  } catch (...) {
    db_->rollback();
    throw;
  }
}

int SqliteEngine::schemaVersion() {
  const std::lock_guard lock(mutex_);
  // Qualified, since the plain name would find this member instead of the free function.
  return sqlite::schemaVersion(*db_);
}

}  // namespace kelvo::service::store::sqlite
