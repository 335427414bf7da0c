/*
 * Keeps a count of running operations per customer under one mutex: enter raises it and returns an
 * object whose destructor lowers it through leave.
 */
#include "service/limits/at_once.h"

namespace kelvo::service::limits {

std::shared_ptr<void> AtOnce::enter(CustomerId customer) {
  {
    const std::lock_guard lock(mutex_);
    std::size_t& count = underWay_[customer];
    // With a bound of 2, a third enter gets null and leaves the count at 2.
    if (perCustomer_ > 0 && count >= perCustomer_) return nullptr;
    ++count;
  }
  struct Place {
    AtOnce* limiter;
    CustomerId customer;
    ~Place() { limiter->leave(customer); }
  };
  return std::make_shared<Place>(this, customer);
}

void AtOnce::leave(CustomerId customer) {
  const std::lock_guard lock(mutex_);
  const auto found = underWay_.find(customer);
  // Erasing at zero keeps the map from growing with every customer ever seen.
  if (found != underWay_.end() && --found->second == 0) underWay_.erase(found);
}

}  // namespace kelvo::service::limits
