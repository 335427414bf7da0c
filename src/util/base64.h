#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, padded with "="), as the local
// play links, proxied media links and FileToBase64 use it.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::util {

// Encodes a byte stream fed in pieces of any size.
class Base64Encoder {
 public:
  void feed(std::string_view bytes);
  // Encodes the last one or two bytes with their padding and hands over the text.
  std::string finish();

 private:
  std::string text_;
  unsigned char pending_[3] = {0, 0, 0};
  int pendingCount_ = 0;
};

std::string base64Encode(std::string_view bytes);

// Strict: only the alphabet, a length that is a multiple of four, "=" only as
// the last one or two characters. Nothing on any other input.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace kelvo::util
