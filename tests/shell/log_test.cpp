/*
 * Checks how formatValue writes a log value: text made only of the listed characters comes back
 * bare, while a blank, colon, quote or empty text brings quotes.
 */
#include <gtest/gtest.h>

#include "log/log.h"

namespace {
using kelvo::log::formatValue;

TEST(Log, ValuesAreBareOnlyForTheListedCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"-._/@^+", "-._/@^+"},
      {"onStartup", "onStartup"},
      {"has blank", "\"has blank\""},
      {"", "\"\""},
      {"colon:", "\"colon:\""},
      {"quote\"back\\", "\"quote\\\"back\\\\\""},
      {"2026-12-16T08:00:00+01:00", "\"2026-12-16T08:00:00+01:00\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(formatValue(in), out) << in;
}
}  // namespace
