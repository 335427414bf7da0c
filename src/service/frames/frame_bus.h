#pragma once
// Where a frame for a customer goes before it reaches their notification
// connections. A service alone on its machine hands it straight to its hub;
// instances sharing a PostgreSQL database pass it through the database, so a
// page connected to any instance hears about a job run on any other.
#include <functional>
#include <memory>
#include <string>

#include "service/ids.h"

namespace kelvo::service::frames {

// Carried instead of a frame (it is no JSON, so never one): the customer's
// tokens were revoked, and every instance checks their connections again.
inline constexpr const char* kTokensRevoked = "tokens-revoked";

// Hands a frame to this instance's own connections of the customer (the hub).
using Deliver = std::function<void(CustomerId customer, const std::string& frameJson)>;

class FrameBus {
 public:
  virtual ~FrameBus() = default;
  // Every connection of `customer`, on every instance, gets the frame once.
  // Never waits for the network; safe from any thread.
  virtual void publish(CustomerId customer, const std::string& frameJson) = 0;
};

// One instance: straight to its hub.
class LocalFrameBus final : public FrameBus {
 public:
  explicit LocalFrameBus(Deliver deliver) : deliver_(std::move(deliver)) {}
  void publish(CustomerId customer, const std::string& frameJson) override { deliver_(customer, frameJson); }

 private:
  Deliver deliver_;
};

// The bus that fits the service's database address: through PostgreSQL for a
// postgresql:// one, local otherwise. Throws std::runtime_error when the
// database cannot be reached or the address is not one the store reads.
std::unique_ptr<FrameBus> makeFrameBus(const std::string& databaseUrl, Deliver deliver);

}  // namespace kelvo::service::frames
