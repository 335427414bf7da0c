// Addresses the page does not name: a person who types or reloads one gets the
// page with its own "not found" screen; only play links reach the media server.
#include <gtest/gtest.h>

#include <fstream>

#include "support/running_program.h"
#include "util/base64.h"

namespace kelvo::server {
namespace {

using kelvo::testing::RunningProgram;

// Runs the program, takes the body served at "/" as the reference page, then sends a table of
// requests and compares status, body and content type with what each row expects. A row chooses
// whether its client carries the session, so the same address can be tried with and without it. A
// small file written into the program's own directory gives the play links something real to
// serve, and its path in base64 is the address that names it.
TEST(UnknownAddress, IsThePageUnlessItIsAPlayLinkOrAFileName) {
  RunningProgram program;
  const std::string file = program.dir() / "clip.mp4";
  std::ofstream(file, std::ios::binary) << "twelve bytes";
  const std::string encoded = util::base64Encode(file);

  const auto front = program.client()->Get("/");
  ASSERT_TRUE(front);
  ASSERT_EQ(front->status, 200);
  const std::string page = front->body;
  // The rows marked "page" only compare with this body, so without this check an empty or wrong
  // front page, served alike at the other addresses, would still pass.
  ASSERT_NE(page.find("<div id=\"app\""), std::string::npos) << page.substr(0, 200);

  struct Case {
    const char* what;
    bool withSession;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
    std::string body;  // "page" for the page's own document
    std::string contentType;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  // Some rows differ in one thing only: the same base64 gives 404 and the page without ".file",
  // 200 and the twelve bytes with it, and 403 when the session is missing.
  const std::vector<Case> cases = {
      {"an unknown screen", true, "GET", "/no-such-screen", {}, 404, "page", html},
      {"an unknown screen, before any session", false, "GET", "/no-such-screen", {}, 404, "page", html},
      {"a deeper unknown address", true, "GET", "/history/12/extra/", {}, 404, "page", html},
      {"a known screen", true, "GET", "/history", {}, 200, "page", html},
      {"the base64 of a file without \".file\"", true, "GET", "/" + encoded, {}, 404, "page", html},
      {"a page file that is not there", true, "GET", "/assets/missing.js", {}, 404, "Not found", text},
      {"another method on an unknown address", true, "POST", "/no-such-screen", {}, 404, "Not found", text},
      {"an unknown address for a foreign host", true, "GET", "/no-such-screen",
       {{"Host", "evil.example:" + std::to_string(program.port())}}, 403, "Forbidden", text},
      {"a wrong session address", false, "GET", "/session/0000", {}, 403, "Forbidden", text},
      {"a play link", true, "GET", "/" + encoded + ".file", {}, 200, "twelve bytes", "video/mp4"},
      {"a play link without the session", false, "GET", "/" + encoded + ".file", {}, 403, "Forbidden", text},
      {"a play link that is not base64", true, "GET", "/not-base64!.file", {}, 400,
       "Could not load file not-base64!.file", text},
  };
  for (const auto& c : cases) {
    const auto client = program.client(c.withSession);
    const auto reply = std::string(c.method) == "POST" ? client->Post(c.path, c.headers, "x", "text/plain")
                                                       : client->Get(c.path, c.headers);
    // A failed connection leaves no reply to read, so the test stops here; the checks below let
    // the remaining rows run after a mismatch.
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    EXPECT_EQ(reply->body, c.body == "page" ? page : c.body) << c.what;
    EXPECT_EQ(reply->get_header_value("Content-Type"), c.contentType) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::server
