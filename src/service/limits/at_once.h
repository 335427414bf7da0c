#pragma once
// How many operations of one kind a customer has under way on this instance,
// bounded: a customer's many slow parses cannot take every waiting thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/ids.h"

namespace kelvo::service::limits {

class AtOnce {
 public:
  explicit AtOnce(std::size_t perCustomer) : perCustomer_(perCustomer) {}  // 0: no bound
  AtOnce(const AtOnce&) = delete;
  AtOnce& operator=(const AtOnce&) = delete;

  // A place held until the returned object goes; nothing when the customer
  // already has `perCustomer` under way. The limiter must outlive the place.
  std::shared_ptr<void> enter(CustomerId customer);

 private:
  void leave(CustomerId customer);

  const std::size_t perCustomer_;
  std::mutex mutex_;
  std::unordered_map<CustomerId, std::size_t> underWay_;
};

}  // namespace kelvo::service::limits
