// The PostgreSQL run of the HTTP tests needs a cluster; without one, every
// test of that run is skipped with the reason instead of failing one by one
// (under ./test.sh the run fails instead: see support/machine_needs.h).
#include <gtest/gtest.h>

#include <cstdlib>

#include "service/support/service_fixture.h"

namespace kelvo::testing {
namespace {

class BackendCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* cluster = std::getenv(postgresUrlVariable());
    KELVO_NEEDS(ServiceFixture::backendUnderTest() != Backend::Postgres || (cluster && *cluster), postgresSkipReason());
  }
};

// GoogleTest owns the environments it is given.
[[maybe_unused]] ::testing::Environment* const kBackendCheck = ::testing::AddGlobalTestEnvironment(new BackendCheck);

}  // namespace
}  // namespace kelvo::testing
