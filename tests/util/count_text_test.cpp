// Counts read from settings, the page and FFmpeg: digits only, the whole text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/number_text.h"

namespace kelvo::util {
namespace {

TEST(ParseCount, TakesOnlyTheWholeTextAsDigits) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0}, {"42", 42}, {"007", 7}, {"9000000000", 9'000'000'000}, {"9223372036854775807", INT64_MAX},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+2", std::nullopt}, {" 2", std::nullopt}, {"2 ", std::nullopt},
      {"2x", std::nullopt}, {"1.5", std::nullopt}, {"1,000", std::nullopt}, {"N/A", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(parseCount(text), count) << text;
}

}  // namespace
}  // namespace kelvo::util
