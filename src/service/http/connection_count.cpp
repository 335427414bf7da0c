/*
 * Counts open connections and ties each one to a shared_ptr. take raises the total and the
 * address's count; when the last copy of its Place goes, the destructor calls release, which
 * lowers both. Place also keeps the ConnectionCount alive, so that object must itself be owned by
 * a shared_ptr before take is called.
 */
#include "service/http/connection_count.h"

namespace kelvo::service::http {

std::shared_ptr<void> ConnectionCount::take(const std::string& address, bool perAddressBound) {
  {
    const std::lock_guard lock(mutex_);
    if (total_ > 0 && open_ >= total_) return nullptr;
    std::size_t& mine = byAddress_[address];
    // Refusing here leaves no zero entry behind, as mine is already at least 1.
    if (perAddressBound && perAddress_ > 0 && mine >= perAddress_) return nullptr;
    ++mine;
    ++open_;
  }
  // The place is given back when the last holder lets go, whoever that is.
  struct Place {
    std::shared_ptr<ConnectionCount> count;
    std::string address;
    ~Place() { count->release(address); }
  };
  return std::make_shared<Place>(shared_from_this(), address);
}

void ConnectionCount::release(const std::string& address) {
  const std::lock_guard lock(mutex_);
  --open_;
  const auto found = byAddress_.find(address);
  // Dropping the entry at zero keeps the map to addresses with open connections.
  if (found != byAddress_.end() && --found->second == 0) byAddress_.erase(found);
}

std::size_t ConnectionCount::open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionCount::open(const std::string& address) const {
  const std::lock_guard lock(mutex_);
  const auto found = byAddress_.find(address);
  return found == byAddress_.end() ? 0 : found->second;
}

}  // namespace kelvo::service::http
