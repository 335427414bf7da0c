// Strings written straight into an answer must come out exactly as the JSON
// library writes them, awkward bytes included.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/json_text.h"

namespace kelvo::service {
namespace {

TEST(JsonText, StringsWrittenStraightMatchTheLibrarysTextByteForByte) {
  std::string everyControl;
  for (int c = 0; c < 0x20; ++c) everyControl += static_cast<char>(c);
  const std::vector<std::string> cases = {
      "",
      "plain text with spaces",
      "quote \" backslash \\ slash / and DEL \x7f",
      everyControl,
      "tab\tnew line\nreturn\rbackspace\bform feed\f",
      "中文标题 — ünïcödé and an emoji \xF0\x9F\x8E\xAC",
      "a lone \xFF byte",
      "cut short \xE4\xB8",
      "overlong \xC0\xAF slash",
      "surrogate \xED\xA0\x80 half",
      std::string("nul \0 inside", 12),
  };
  for (const auto& text : cases) {
    std::string written = "[";
    appendJsonString(written, text);
    EXPECT_EQ(written, "[" + jsonText(nlohmann::json(text)));
  }
}

}  // namespace
}  // namespace kelvo::service
