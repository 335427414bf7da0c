// Base64 as the page, the bridge and the service exchange it: the standard
// alphabet with padding, strict on reading, and the same text however a
// stream is fed to the encoder.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "util/base64.h"

namespace kelvo::util {
namespace {

TEST(Base64, MatchesTheStandardAlphabetAndPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xfb\xff\xbf", "+/+/"}, {"/home/u/a.mp4", "L2hvbWUvdS9hLm1wNA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes);
  }
  for (const std::string bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm 9v", "-_-_", "Zg=a"}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64, EncodesAStreamFedInAnyPieces) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  const std::string whole = base64Encode(bytes);
  for (std::size_t piece : {1u, 2u, 4u, 1024u}) {
    Base64Encoder encoder;
    for (std::size_t at = 0; at < bytes.size(); at += piece) encoder.feed(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(encoder.finish(), whole) << piece;
  }
}

}  // namespace
}  // namespace kelvo::util
