/*
 * Builds small HTML pages around text that must not break out of its place. `shortPage` escapes it
 * as HTML, while `postToPage` writes it as script literals and posts it to the holding window.
 */
#include "service/accounts/sign_in_pages.h"

#include <string_view>

#include "service/json_text.h"

namespace kelvo::service::accounts {
namespace {

// Text safe to place inside a <script> element as a JS string literal.
std::string scriptString(const std::string& text) {
  std::string json = jsonText(nlohmann::json(text));
  std::string out;
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

http::Response shortPage(const std::string& text, unsigned status) {
  return http::Response::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>kelvo</title></head><body><p>" +
                                  htmlEscape(text) + "</p></body></html>",
                              status);
}

// The target is the parent when framed, otherwise the opener. The envelope is posted once per
// origin, and the browser delivers only where the target window's origin matches.
http::Response postToPage(const Envelope& envelope, const std::vector<std::string>& origins) {
  nlohmann::json targets = origins;
  return http::Response::html(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>kelvo</title></head><body><script>\n"
      "(function () {\n"
      "  var text = " + scriptString(envelope.text()) + ";\n"
      "  var origins = JSON.parse(" + scriptString(jsonText(targets)) + ");\n"
      "  var to = window.parent && window.parent !== window ? window.parent : window.opener;\n"
      "  if (!to) return;\n"
      "  for (var i = 0; i < origins.length; i++) { try { to.postMessage(text, origins[i]); } catch (e) {} }\n"
      "})();\n"
      "</script></body></html>");
}

}  // namespace kelvo::service::accounts
