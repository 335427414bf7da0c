#include "service/store/postgres/postgres_pool.h"

namespace kelvo::service::store::postgres {

ConnectionPool::ConnectionPool(std::string url, std::size_t capacity, Setup setup)
    : url_(std::move(url)), capacity_(capacity == 0 ? 1 : capacity), setup_(std::move(setup)) {}

ConnectionPool::Lease ConnectionPool::acquire() {
  {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < capacity_; });
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
    ++open_;
  }
  // Connecting takes a round trip or more: done without holding the lock.
  try {
    auto connection = std::make_unique<pqxx::connection>(url_);
    if (setup_) setup_(*connection);
    return Lease(*this, std::move(connection));
  } catch (...) {
    {
      const std::lock_guard lock(mutex_);
      --open_;
    }
    returned_.notify_one();
    throw;
  }
}

void ConnectionPool::giveBack(std::unique_ptr<pqxx::connection> connection, bool keep) {
  {
    const std::lock_guard lock(mutex_);
    if (keep && connection->is_open()) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
  }
  returned_.notify_one();
  // A discarded connection closes here, outside the lock, as `connection` goes.
}

}  // namespace kelvo::service::store::postgres
