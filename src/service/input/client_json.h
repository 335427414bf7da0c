#pragma once
// JSON sent by a client, read with a bound on nesting: writing a document back
// out (and comparing or copying it) recurses once per level, so a few hundred
// kilobytes of brackets would end the process on a worker thread's stack.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/result.h"

namespace kelvo::service::input {

// Deeper than any parse result or merge record the service makes (they nest
// five levels at most), far shallower than what a thread's stack survives.
inline constexpr std::size_t kMaxJsonDepth = 64;

// The parse result of the page's own parse (`native/sync` `data`): a few KiB
// in practice.
inline constexpr std::size_t kMaxParseDataBytes = 256 * 1024;
// A link to parse or keep in History.
inline constexpr std::size_t kMaxLinkBytes = 8 * 1024;

// The document, or refused as nested too deeply (texts::nestedTooDeeply) or
// as no JSON (texts::notJson). Nesting past `maxDepth` stops the reading at
// that point, so a deep text costs no more than a shallow one.
template <class Json = nlohmann::json>
Result<Json> parseClientJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

namespace detail {

// The library's own document builder, stopped at the first container past the bound.
template <class Json>
class BoundedDepthReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  BoundedDepthReader(Json& root, std::size_t maxDepth) : Base(root, false), maxDepth_(maxDepth) {}

  bool start_object(std::size_t elements) { return enter() && Base::start_object(elements); }
  bool start_array(std::size_t elements) { return enter() && Base::start_array(elements); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    if (++depth_ > maxDepth_) tooDeep_ = true;
    return !tooDeep_;
  }

  std::size_t maxDepth_;
  std::size_t depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace detail

template <class Json>
Result<Json> parseClientJson(std::string_view text, std::size_t maxDepth) {
  Json document;
  detail::BoundedDepthReader<Json> reader(document, maxDepth);
  const bool read = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true);
  if (reader.tooDeep()) return refuse(texts::nestedTooDeeply);
  if (!read || reader.is_errored()) return refuse(texts::notJson);
  return document;
}

}  // namespace kelvo::service::input
