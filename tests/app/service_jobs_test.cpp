// The page's count of joins on the service, which closing the window adds to
// the program's own jobs: only a plain count changes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/service_jobs.h"

namespace kelvo::app {
namespace {

TEST(ServiceJobs, OnlyAPlainCountIsTaken) {
  const App app;
  ASSERT_EQ(app.SetServiceJobs("3"), "success");
  ASSERT_EQ(serviceJobs(), 3u);
  for (const std::string refused : {"", "-1", "+2", " 2", "2 ", "2x", "0x10", "1e3", "100001", "99999999999999999999999"}) {
    EXPECT_EQ(app.SetServiceJobs(refused), "") << refused;
    EXPECT_EQ(serviceJobs(), 3u) << refused;
  }
  EXPECT_EQ(app.SetServiceJobs("100000"), "success");
  EXPECT_EQ(serviceJobs(), 100000u);
  EXPECT_EQ(app.SetServiceJobs("0"), "success");
  EXPECT_EQ(serviceJobs(), 0u);
}

}  // namespace
}  // namespace kelvo::app
