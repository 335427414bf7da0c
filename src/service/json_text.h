#pragma once
// JSON text that never throws on bytes that are not UTF-8: they become U+FFFD,
// so a stored link with a stray byte cannot break a later listing.
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::service {

// Either kind of document, as it is: an ordered one keeps its members' order.
template <class Json>
std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 when
// the bytes there are not one.
inline size_t utf8SequenceAt(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  size_t extra = 0;
  unsigned min = 0;
  unsigned code = 0;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (at + extra >= text.size()) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return extra + 1;
}

// True when `text` is well-formed UTF-8.
inline bool isUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = utf8SequenceAt(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD: what a database that checks its text (PostgreSQL) accepts, and what
// the page shows anyway.
inline std::string validUtf8(const std::string& text) {
  if (isUtf8(text)) return text;
  return nlohmann::json::parse(jsonText(nlohmann::json(text))).get<std::string>();
}

// Appends `text` as a JSON string, byte for byte as jsonText would write it.
// For long lists written straight into an answer: building a document of
// them first costs more than the rest of the request. Checked and escaped in
// one pass; text that is not UTF-8 is left to the library, which replaces
// what it cannot read.
inline void appendJsonString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += '"';
  size_t plain = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = utf8SequenceAt(text, i);
      if (length == 0) {
        out.resize(start);
        out += jsonText(nlohmann::json(std::string(text)));
        return;
      }
      i += length - 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
        out += escaped;
      }
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

}  // namespace kelvo::service
