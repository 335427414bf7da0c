#pragma once
// What the page holds once it is open: the session cookie, and the bridge key
// that the page settings script hands to our own page.
#include <stdexcept>
#include <string>

#include <httplib.h>

namespace kelvo::testing {

struct PageSession {
  std::string cookie;     // "name=value"
  std::string bridgeKey;  // sent in the X-Kelvo-Bridge-Key header

  httplib::Headers headers() const { return {{"Cookie", cookie}, {"X-Kelvo-Bridge-Key", bridgeKey}}; }
};

// Opens the session at `sessionPath` ("/session/SECRET") as a browser does and
// loads the settings script as our page does.
inline PageSession openPageSession(int port, const std::string& sessionPath) {
  httplib::Client client("127.0.0.1", port);
  const auto session = client.Get(sessionPath);
  if (!session) throw std::runtime_error("no answer from the session address");
  const std::string setCookie = session->get_header_value("Set-Cookie");
  PageSession page;
  page.cookie = setCookie.substr(0, setCookie.find(';'));
  const auto script = client.Get("/app-settings.js", {{"Cookie", page.cookie}, {"Sec-Fetch-Site", "same-origin"}});
  if (!script) throw std::runtime_error("no answer for the page settings script");
  static const std::string kLead = "window.KELVO_BRIDGE_KEY = \"";
  const std::size_t at = script->body.find(kLead);
  if (at == std::string::npos) throw std::runtime_error("the page settings script holds no bridge key");
  const std::size_t start = at + kLead.size();
  page.bridgeKey = script->body.substr(start, script->body.find('"', start) - start);
  return page;
}

}  // namespace kelvo::testing
