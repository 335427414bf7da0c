#pragma once
// What a test needs from the machine and may not find there: a PostgreSQL
// cluster, a locale. Run by hand, such a test skips and says why; under
// ./test.sh (which sets KELVO_TEST_NO_SKIPS=1) it fails, so that a run which
// proved less than it claims never passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kelvo::testing {

inline bool skipsAllowed() {
  const char* strict = std::getenv("KELVO_TEST_NO_SKIPS");
  return !(strict && std::string_view(strict) == "1");
}

}  // namespace kelvo::testing

// Skips (by hand) or fails (under ./test.sh) the test unless `found` holds.
#define KELVO_NEEDS(found, why)                                                             \
  do {                                                                                      \
    if (!(found)) {                                                                         \
      if (::kelvo::testing::skipsAllowed()) GTEST_SKIP() << (why);                          \
      GTEST_FAIL() << (why) << " (KELVO_TEST_NO_SKIPS=1: a missing part fails the test)";   \
    }                                                                                       \
  } while (false)
