// The times of the history list, written without the C library's help, must
// read exactly as its strftime writes them in UTC.
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/history/history.h"

namespace kelvo::service::history {
namespace {

std::string byStrftime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

TEST(IsoTime, ReadsAsStrftimeWritesItInUtc) {
  std::vector<std::int64_t> cases = {
      0,           -1,          1,           59,          86'399,      86'400,
      951'782'400,                                    // 2000-02-29, a leap day of a century
      4'107'456'000,                                  // 2100-02-28, the century that is not leap
      1'800'000'000, -62'167'219'200, -62'167'219'201,  // the first second of year 0 and the one before
      253'402'300'799, 253'402'300'800,               // the last second of 9999 and the first of 10000
      -30'000'000'000, 32'503'680'000'000,
  };
  std::mt19937_64 random(25);
  std::uniform_int_distribution<std::int64_t> anyTime(-62'167'219'200, 253'402'300'799);
  for (int i = 0; i < 2000; ++i) cases.push_back(anyTime(random));
  for (const auto seconds : cases) EXPECT_EQ(isoTime(seconds), byStrftime(seconds)) << seconds;
}

}  // namespace
}  // namespace kelvo::service::history
