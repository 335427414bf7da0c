/*
 * Spots a proxied link by the host and path inside it, reads its "url" query value and decodes
 * that from base64. The query reader walks the pairs from left to right and is usable for any
 * parameter name.
 */
#include "media/media_link.h"

#include <algorithm>
#include <optional>

#include "util/base64.h"
#include "util/form_text.h"

namespace kelvo::media {
namespace {

// A link with a control character is no URL; everything else is read leniently,
// as browsers do.
bool parsesAsUrl(const std::string& link) {
  return std::none_of(link.begin(), link.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::string firstQueryValue(const std::string& url, const std::string& name) {
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return "";
  std::string_view query(url);
  query = query.substr(question + 1);
  // Cutting the fragment first makes "?a=1&url=x#y" give "x" for url, not "x#y".
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without a further "&" the pair was the whole rest, and the emptied query ends the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t equals = pair.find('=');
    const auto key = util::formUnescape(pair.substr(0, equals));
    const auto value =
        util::formUnescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    // A bad escape in either half drops the pair, and a later pair of the same name can still
    // match.
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return "";
}

std::string decodeUrlFromBase64(const std::string& link, const std::string& mediaHost) {
  if (link.find(mediaHost + kProxiedMediaPath) == std::string::npos) return link;
  if (!parsesAsUrl(link)) return link;
  const std::string wrapped = firstQueryValue(link, "url");
  // A missing "url" and an empty one look the same here.
  if (wrapped.empty()) return link;
  const auto decoded = util::base64Decode(wrapped);
  return decoded ? *decoded : link;
}

}  // namespace kelvo::media
