#pragma once
// A few open connections to one PostgreSQL database, shared by the service's
// threads. A connection is made when every open one is busy and there is room
// for another; past that, callers wait for one to come back. Each new
// connection is handed to `setup` (to prepare the statements) before use.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pqxx/connection>

namespace kelvo::service::store::postgres {

class ConnectionPool {
 public:
  using Setup = std::function<void(pqxx::connection&)>;

  ConnectionPool(std::string url, std::size_t capacity, Setup setup);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // One connection, for one thread, until the lease goes.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<pqxx::connection> connection)
        : pool_(&pool), connection_(std::move(connection)) {}
    ~Lease() {
      if (connection_) pool_->giveBack(std::move(connection_), keep_);
    }
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    pqxx::connection& connection() const { return *connection_; }
    // The connection broke: close it instead of giving it to the next caller.
    void discard() { keep_ = false; }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<pqxx::connection> connection_;
    bool keep_ = true;
  };

  Lease acquire();

 private:
  void giveBack(std::unique_ptr<pqxx::connection> connection, bool keep);

  const std::string url_;
  const std::size_t capacity_;
  const Setup setup_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  std::size_t open_ = 0;  // idle and leased
};

}  // namespace kelvo::service::store::postgres
