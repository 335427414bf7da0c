#pragma once
// What the service keeps, behind an interface so another database can stand
// beside SQLite. Every method is safe to call from many threads at once.
// Times are seconds since 1970-01-01 UTC.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/envelope.h"

namespace kelvo::service::store {

struct Customer {
  CustomerId id = 0;
  std::string name;          // a mobile number, an e-mail address, or "<provider>:<user id>"
  std::string nickname;
  std::string thumb;
  std::string passwordHash;  // "" for accounts made through a provider
  std::int64_t createdAt = 0;
};

struct NewCustomer {
  std::string name;
  std::string nickname;
  std::string thumb;
  std::string passwordHash;
  std::string provider;      // "" or "google", "wechat"
  std::string providerUserId;
  std::int64_t createdAt = 0;
};

struct TokenRecord {
  CustomerId customer = 0;
  std::int64_t expiresAt = 0;
  bool revoked = false;
};

struct CodeRecord {
  std::string address;
  std::string hash;
  std::int64_t sentAt = 0;
  std::int64_t expiresAt = 0;
  int tries = 0;
};

struct Job {
  std::int64_t id = 0;
  CustomerId customer = 0;
  std::string uid;          // the page's 18-digit job id
  std::string name;         // the parsed link
  std::string title;
  std::string thumb;
  std::string serviceCode;
  int status = 0;
  std::string result;       // the parse result as JSON text
  std::int64_t createdAt = 0;
  std::int64_t endedAt = 0;
};

struct JobFilter {
  std::optional<int> status;
  std::optional<std::string> serviceCode;
};

struct JobPage {
  std::vector<Job> list;
  std::int64_t count = 0;
};

struct OAuthState {
  std::string state;
  std::string provider;
  std::string returnTo;
  std::int64_t expiresAt = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual std::optional<Customer> customerById(CustomerId id) = 0;
  virtual std::optional<Customer> customerByName(const std::string& name) = 0;
  virtual std::optional<Customer> customerByProvider(const std::string& provider, const std::string& userId) = 0;
  // nullopt when the name (or the provider's user id) already has an account.
  virtual std::optional<CustomerId> createCustomer(const NewCustomer& customer) = 0;
  virtual void setPasswordHash(CustomerId id, const std::string& hash) = 0;

  virtual void saveToken(const std::string& tokenHash, CustomerId customer, std::int64_t expiresAt) = 0;
  virtual std::optional<TokenRecord> token(const std::string& tokenHash) = 0;
  virtual void revokeTokens(CustomerId customer) = 0;

  // Stores a new code for the address unless one was sent after `notSentAfter`
  // (then false and nothing changes). Replaces an older code and its tries.
  virtual bool putCodeUnlessRecent(const CodeRecord& code, std::int64_t notSentAfter) = 0;
  virtual std::optional<CodeRecord> code(const std::string& address) = 0;
  // Counts one try and answers the count including it; 0 when there is no code.
  virtual int countCodeTry(const std::string& address) = 0;
  // Removes the code if it still has this hash; true for the one caller that removed it.
  virtual bool consumeCode(const std::string& address, const std::string& hash) = 0;
  virtual void deleteCode(const std::string& address) = 0;

  virtual std::int64_t addJob(const Job& job) = 0;
  // Newest first; `offset` and `limit` in records.
  virtual JobPage jobs(CustomerId customer, const JobFilter& filter, std::int64_t offset, std::int64_t limit) = 0;
  virtual std::optional<Job> job(CustomerId customer, std::int64_t id) = 0;
  virtual bool deleteJob(CustomerId customer, std::int64_t id) = 0;

  virtual void putOAuthState(const OAuthState& state) = 0;
  // Removes and answers the state: each one is good for one return.
  virtual std::optional<OAuthState> takeOAuthState(const std::string& state) = 0;

  // Counts one use of `kind` ("parse", "merge") by the customer in the window
  // that starts at `windowStart`, and answers the count including this one.
  // One statement, so instances sharing the store count together.
  virtual std::int64_t countUse(CustomerId customer, const std::string& kind, std::int64_t windowStart) = 0;
  // Removes the counts of windows that started before `windowStart`.
  virtual void forgetUsesBefore(std::int64_t windowStart) = 0;
};

// "sqlite:///abs/path.db", "sqlite:relative.db", or a plain file path.
// Throws std::runtime_error with a readable text for anything it cannot open.
std::unique_ptr<Store> openStore(const std::string& url);

}  // namespace kelvo::service::store
