/*
 * Turns bytes into base64 text three at a time and back again four characters at a time. The
 * encoder keeps up to two left-over bytes between calls to feed, so the pieces may be cut
 * anywhere, and finish pads what is left. Decoding works on the whole text at once through a
 * reverse table built at compile time.
 */
#include "util/base64.h"

#include <array>

namespace kelvo::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries left at -1 mark bytes outside the alphabet, which base64Decode refuses.
constexpr std::array<int, 256> makeReverse() {
  std::array<int, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kReverse = makeReverse();

// Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes. The single byte "M"
// (77) gives 19 and 16, so "TQ" and then two "=".
void encodeGroup(const unsigned char* in, int count, std::string& out) {
  const unsigned value = (in[0] << 16) | ((count > 1 ? in[1] : 0) << 8) | (count > 2 ? in[2] : 0);
  out += kAlphabet[(value >> 18) & 63];
  out += kAlphabet[(value >> 12) & 63];
  out += count > 1 ? kAlphabet[(value >> 6) & 63] : '=';
  out += count > 2 ? kAlphabet[value & 63] : '=';
}

}  // namespace

void Base64Encoder::feed(std::string_view bytes) {
  text_.reserve(text_.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Bytes held over from the last call come first, or the output would be out of order.
  while (pendingCount_ > 0 && pendingCount_ < 3 && i < bytes.size()) {
    pending_[pendingCount_++] = static_cast<unsigned char>(bytes[i++]);
  }
  if (pendingCount_ == 3) {
    encodeGroup(pending_, 3, text_);
    pendingCount_ = 0;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) encodeGroup(data + i, 3, text_);
  while (i < bytes.size()) pending_[pendingCount_++] = data[i++];
}

std::string Base64Encoder::finish() {
  if (pendingCount_ > 0) encodeGroup(pending_, pendingCount_, text_);
  pendingCount_ = 0;
  return std::move(text_);
}

std::string base64Encode(std::string_view bytes) {
  Base64Encoder encoder;
  encoder.feed(bytes);
  return encoder.finish();
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end: "xx==" or "xxx=".
        if (!lastGroup || j < 2 || (j == 2 && text[i + 3] != '=')) return std::nullopt;
        values[j] = 0;
        ++padding;
      } else {
        // A character after "=" would mean padding in the middle, as in "TQ=a".
        if (padding > 0) return std::nullopt;
        values[j] = kReverse[static_cast<unsigned char>(c)];
        if (values[j] < 0) return std::nullopt;
      }
    }
    const unsigned value = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    out += static_cast<char>((value >> 16) & 0xff);
    // Each "=" stands for one byte that was not there: "TQ==" yields one byte, "TWE=" two.
    if (padding < 2) out += static_cast<char>((value >> 8) & 0xff);
    if (padding < 1) out += static_cast<char>(value & 0xff);
  }
  return out;
}

}  // namespace kelvo::util
