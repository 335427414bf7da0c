// The PostgreSQL run of the HTTP tests needs a cluster; without one, every
// test of that run is skipped with the reason instead of failing one by one.
#include <gtest/gtest.h>

#include <cstdlib>

#include "service_fixture.h"

namespace kelvo::testing {
namespace {

class BackendCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* cluster = std::getenv(postgresUrlVariable());
    if (ServiceFixture::backendUnderTest() == Backend::Postgres && (!cluster || !*cluster)) {
      GTEST_SKIP() << postgresSkipReason();
    }
  }
};

// GoogleTest owns the environments it is given.
[[maybe_unused]] ::testing::Environment* const kBackendCheck = ::testing::AddGlobalTestEnvironment(new BackendCheck);

}  // namespace
}  // namespace kelvo::testing
