#pragma once
// Secrets every instance of the service shares.
#include <string>

namespace kelvo::service::store {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The value kept under `name`; the first caller's `candidate` becomes the
  // value, and every later caller, on any instance, gets that one.
  virtual std::string keepSecret(const std::string& name, const std::string& candidate) = 0;
};

}  // namespace kelvo::service::store
