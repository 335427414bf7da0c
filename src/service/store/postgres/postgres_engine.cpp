#include "service/store/postgres/postgres_engine.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "service/store/database_address.h"
#include "service/store/postgres/postgres_pool.h"
#include "service/store/postgres/postgres_schema.h"

namespace kelvo::service::store::postgres {
namespace {

// Either filter may be absent (a NULL parameter). Both jobs and job_counts have these columns.
constexpr std::string_view kJobFilter =
    " WHERE customer_id = $1 AND ($2::integer IS NULL OR status = $2::integer)"
    " AND ($3::text IS NULL OR service_code = $3::text)";

// What only this engine runs, prepared beside the shared statements.
const std::vector<std::pair<std::string, std::string>>& ownStatements() {
  static const std::vector<std::pair<std::string, std::string>> own = [] {
    const std::string total = "SELECT coalesce(sum(n), 0)::bigint FROM job_counts" + std::string(kJobFilter);
    return std::vector<std::pair<std::string, std::string>>{
        // Any unique rule (the name, the provider's user id) turns the insert
        // into nothing, so of many concurrent sign-ups exactly one returns a row.
        {"create_customer",
         sql::statement(sql::Id::insertCustomer).text + " ON CONFLICT DO NOTHING RETURNING id"},
        {"count_jobs", total},
        // The total rides along on every row: one statement, so one snapshot
        // and one round trip for both.
        {"page_jobs", "SELECT " + std::string(sql::kListedJobColumns) + ", (" + total + ") FROM jobs" +
                          std::string(kJobFilter) + " ORDER BY id DESC LIMIT $4 OFFSET $5"},
        // Rows another worker holds locked are passed over, so claimers on
        // every instance each get a row of their own without waiting.
        {"claim_merge", sql::claimMerge("(" + std::string(sql::kClaimableMerge) + " FOR UPDATE SKIP LOCKED)")},
    };
  }();
  return own;
}

void prepareStatements(pqxx::connection& connection) {
  for (const sql::Statement& statement : sql::statements()) {
    connection.prepare(std::string(statement.name), statement.text);
  }
  for (const auto& [name, text] : ownStatements()) connection.prepare(name, text);
}

// libpq hands text over as C strings: a NUL would cut it short without a word,
// and a name cut short could match another account. Refused instead.
void refuseCutText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("a text with a NUL character cannot be stored");
  }
}

// The values as libpq takes them: every one as text, the statement's
// prepared types saying what each is.
std::vector<std::string> parameters(const sql::Values& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const sql::Value& value : values) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      texts.push_back(pqxx::to_string(*number));
    } else {
      const std::string_view text = std::get<std::string_view>(value);
      refuseCutText(text);
      texts.emplace_back(text);
    }
  }
  return texts;
}

class ResultRow final : public sql::Row {
 public:
  explicit ResultRow(const pqxx::row& row) : row_(row) {}
  std::int64_t integer(int column) const override { return row_[column].as<std::int64_t>(); }
  std::string text(int column) const override { return row_[column].as<std::string>(); }
  bool flag(int column) const override { return row_[column].as<bool>(); }

 private:
  const pqxx::row& row_;
};

[[noreturn]] void lost(const pqxx::broken_connection& error) {
  throw std::runtime_error(std::string("lost the connection to the database: ") + error.what());
}

// Runs `body` with a transaction of type Work on a pooled connection and
// commits it. A connection that broke on the way is closed, not reused.
template <typename Work, typename Body>
auto inTransaction(ConnectionPool& pool, Body&& body) {
  auto lease = pool.acquire();
  try {
    Work work(lease.connection());
    auto answer = body(work);
    work.commit();
    return answer;
  } catch (const pqxx::broken_connection& error) {
    lease.discard();
    lost(error);
  }
}

std::int64_t handOver(const pqxx::result& result, const sql::EachRow& each) {
  if (each) {
    for (const pqxx::row& row : result) each(ResultRow(row));
  }
  return static_cast<std::int64_t>(result.affected_rows());
}

// One prepared statement on its own: it is atomic by itself.
template <typename... Args>
pqxx::result execute(ConnectionPool& pool, const std::string& statement, Args&&... args) {
  return inTransaction<pqxx::nontransaction>(
      pool, [&](pqxx::nontransaction& work) { return work.exec_prepared(statement, std::forward<Args>(args)...); });
}

pqxx::result runShared(pqxx::transaction_base& work, sql::Id statement, const std::vector<std::string>& texts) {
  return work.exec_prepared(std::string(sql::statement(statement).name), pqxx::prepare::make_dynamic_params(texts));
}

// The runner `together` hands its body: every statement in one transaction.
class InTransaction final : public sql::Runner {
 public:
  explicit InTransaction(pqxx::work& work) : work_(work) {}
  std::int64_t run(sql::Id statement, const sql::Values& values, const sql::EachRow& each) override {
    return handOver(runShared(work_, statement, parameters(values)), each);
  }

 private:
  pqxx::work& work_;
};

}  // namespace

PostgresEngine::PostgresEngine(const std::string& url, std::size_t connections) {
  try {
    pqxx::connection first(url);
    migrate(first);
  } catch (const pqxx::broken_connection& error) {
    throw std::runtime_error("cannot open the PostgreSQL database " + withoutPassword(url) + ": " + error.what());
  } catch (const pqxx::sql_error& error) {
    throw std::runtime_error("cannot prepare the PostgreSQL database " + withoutPassword(url) + ": " + error.what());
  }
  pool_ = std::make_unique<ConnectionPool>(url, connections, prepareStatements);
}

PostgresEngine::~PostgresEngine() = default;

std::int64_t PostgresEngine::run(sql::Id statement, const sql::Values& values, const sql::EachRow& each) {
  const std::vector<std::string> texts = parameters(values);
  return handOver(inTransaction<pqxx::nontransaction>(
                      *pool_, [&](pqxx::nontransaction& work) { return runShared(work, statement, texts); }),
                  each);
}

void PostgresEngine::together(const std::function<void(sql::Runner&)>& body) {
  inTransaction<pqxx::work>(*pool_, [&](pqxx::work& work) {
    InTransaction runner(work);
    body(runner);
    return true;
  });
}

std::optional<CustomerId> PostgresEngine::createCustomer(const NewCustomer& customer) {
  const std::vector<std::string> texts = parameters(sql::customerValues(customer));
  const pqxx::result made = execute(*pool_, "create_customer", pqxx::prepare::make_dynamic_params(texts));
  if (made.empty()) return std::nullopt;
  return made[0][0].as<CustomerId>();
}

JobPage PostgresEngine::jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) {
  if (filter.serviceCode) refuseCutText(*filter.serviceCode);
  JobPage page;
  const pqxx::result rows = execute(*pool_, "page_jobs", customer, filter.status, filter.serviceCode, limit, offset);
  if (rows.empty()) {
    // Past the end (or nothing at all): the total on its own.
    page.count = execute(*pool_, "count_jobs", customer, filter.status, filter.serviceCode)[0][0].as<std::int64_t>();
    return page;
  }
  page.count = rows[0][11].as<std::int64_t>();
  page.list.reserve(rows.size());
  for (const pqxx::row& row : rows) page.list.push_back(sql::readJob(ResultRow(row)));
  return page;
}

std::optional<MergeJob> PostgresEngine::claimMerge(const std::string& owner, std::int64_t now,
                                                   std::int64_t leaseUntil) {
  refuseCutText(owner);
  const pqxx::result claimed = execute(*pool_, "claim_merge", owner, now, leaseUntil);
  if (claimed.empty()) return std::nullopt;
  return sql::readMergeJob(ResultRow(claimed[0]));
}

int PostgresEngine::schemaVersion() {
  return inTransaction<pqxx::nontransaction>(*pool_,
                                             [](pqxx::nontransaction& work) { return postgres::schemaVersion(work); });
}

}  // namespace kelvo::service::store::postgres
