#pragma once
// Customers, their sign-in tokens and the codes sent to them.
#include <cstdint>
#include <optional>
#include <string>

#include "service/ids.h"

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

// Every method is safe to call from many threads at once; times are seconds
// since 1970-01-01 UTC.
class AccountStore {
 public:
  virtual ~AccountStore() = default;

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
};

}  // namespace kelvo::service::store
