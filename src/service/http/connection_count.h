#pragma once
// Open connections of the service, in all and per client address, so that
// one client (or everyone together) cannot hold every descriptor.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelvo::service::http {

class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  // 0: no bound.
  ConnectionCount(std::size_t total, std::size_t perAddress) : total_(total), perAddress_(perAddress) {}

  // A place for one more connection from `address`, held until the returned
  // object goes; nothing when either bound is reached. A reverse proxy's
  // address stands for many clients: `perAddressBound` false leaves it out
  // of the bound per address.
  std::shared_ptr<void> take(const std::string& address, bool perAddressBound = true);

  std::size_t open() const;
  std::size_t open(const std::string& address) const;

 private:
  void release(const std::string& address);

  const std::size_t total_;
  const std::size_t perAddress_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> byAddress_;
};

}  // namespace kelvo::service::http
