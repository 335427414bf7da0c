/*
 * Resolves and checks addresses with libcurl's URL parser. Both public functions refuse control
 * characters before parsing and test the scheme afterwards, so a reference is judged by the
 * address it resolves to.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace kelvo::net {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, TextFree>;

bool hasControl(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative without this cast, and UTF-8 text
    // would count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // The caller must free what libcurl returns; owning it first covers a copy that throws.
  const CurlText owned(raw);
  return std::string(owned.get());
}

bool httpScheme(CURLU* url) {
  const auto scheme = part(url, CURLUPART_SCHEME);
  return scheme && (*scheme == "http" || *scheme == "https");
}

}  // namespace

std::optional<std::string> resolveHttpUrl(const std::string& base, const std::string& reference) {
  if (reference.empty() || hasControl(reference) || hasControl(base)) return std::nullopt;
  const UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK || !httpScheme(url.get())) {
    return std::nullopt;
  }
  // With an address already set, a second one is read relative to it.
  if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      !httpScheme(url.get())) {
    // A reference with its own scheme replaces the base's, so an ftp one can parse but ends here.
    return std::nullopt;
  }
  // A base path /a/list with reference b.ts gives /a/b.ts.
  return part(url.get(), CURLUPART_URL);
}

bool isHttpUrl(const std::string& url) {
  if (url.empty() || hasControl(url)) return false;
  const UrlHandle handle(curl_url());
  return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && httpScheme(handle.get());
}

}  // namespace kelvo::net
