// What the loopback server reads from a connection before it answers, and how
// many connections it serves at once: any local process and any web page can
// reach the port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/admission.h"
#include "server/loopback_server.h"
#include "support/serving_loopback.h"
#include "util/fd.h"

namespace {

using kelvo::testing::ServingLoopback;

// Runs the loopback server inside the test process and talks to it over plain sockets, so that
// incomplete or oversized requests can be sent exactly as written. head and sessionLines compose
// the request text, connectTo and sendAll deliver it, and readUntilClosed with statusLine extract
// the answer. Reading goes on until the server closes the connection, so a request that would be
// answered normally has to ask for "Connection: close". Calls that should succeed through the
// bridge use the server's own HTTP client, which brings the session.
kelvo::server::MethodTable greeting() {
  kelvo::server::MethodTable table;
  table.emplace("Greet", kelvo::server::BoundMethod{1, [](const std::vector<std::string>& args) {
                                                       return std::optional<std::string>("hi " + args[0]);
                                                     }});
  return table;
}

// The descriptor is closed on exec and owned by the result. A failed connect gives an empty
// UniqueFd, which callers can test.
kelvo::util::UniqueFd connectTo(int port) {
  kelvo::util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return {};
  return fd;
}

// send may take only part of the text, so the loop continues from the first unsent byte.
// MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
// the whole test process.
void sendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close before taking all of it
    done += static_cast<std::size_t>(n);
  }
}

// Everything the server writes until it closes the connection.
std::string readUntilClosed(int fd) {
  // recv returns 0 when the server closes and -1 on an error such as a reset. Both end the loop
  // and keep whatever arrived before.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Each line in headers must bring its own line ending, because the final one added here forms the
// blank line that ends the head. An empty string is fine and leaves Host as the only header.
std::string head(const ServingLoopback& server, const std::string& requestLine, const std::string& headers) {
  return requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n" + headers + "\r\n";
}

std::string sessionLines(const ServingLoopback& server) {
  std::string lines;
  for (const auto& [name, value] : server.sessionHeaders()) lines += name + ": " + value + "\r\n";
  return lines;
}

// Without a line ending find gives npos and the whole text is returned, so an empty answer stays
// empty and fails the comparison.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(ConnectionLimits, ARequestHeadPastItsLimitsIsRefusedBeforeAnyRouting) {
  const ServingLoopback server(greeting());
  std::string manyHeaders;
  for (int i = 0; i < 200; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": x\r\n";
  const std::string longHeader = "X-Long: " + std::string(40 * 1024, 'x') + "\r\n";
  // Fifty fillers plus Host and Connection stay within the limits. This row shows that ordinary
  // heads pass, and its 404 shows that routing was reached.
  std::string fewHeaders;
  for (int i = 0; i < 50; ++i) fewHeaders += "X-Filler-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  // The limits are exceeded in three ways: by the number of headers, by the length of one header,
  // and by a line of 64 KiB with no line ending, which must be refused although the head is never
  // completed.
  const std::vector<Case> cases = {
      {"two hundred headers", head(server, "GET / HTTP/1.1", manyHeaders), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one header of 40 KiB", head(server, "GET / HTTP/1.1", longHeader), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head that never ends", "GET / HTTP/1.1\r\n" + std::string(64 * 1024, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"fifty headers", head(server, "GET /no-such-page HTTP/1.1", fewHeaders + "Connection: close\r\n"),
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    const auto fd = connectTo(server.port());
    ASSERT_TRUE(fd) << c.what;
    sendAll(fd.get(), c.request);
    EXPECT_EQ(statusLine(readUntilClosed(fd.get())), c.status) << c.what;
  }
}

TEST(ConnectionLimits, ABridgeBodyIsNeitherReadWhenAccessIsRefusedNorWhenItIsTooLarge) {
  const ServingLoopback server(greeting());
  // Only the heads are sent: an answer can only come from a server that does
  // not wait for the body.
  const std::string smallBody = "Content-Type: application/json\r\nContent-Length: 1000\r\n";
  // 67108864 is 64 times 1024 times 1024 bytes, announced but not sent.
  const std::string bigBody = "Content-Type: application/json\r\nContent-Length: 67108864\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  };
  // The size is judged before the session: 64 MiB without a session gets 413, while 1000 bytes
  // without one gets 403. A chunked body announces no length to compare with the limit, so even
  // our page gets 411.
  const std::vector<Case> cases = {
      {"no session", head(server, "POST /bridge/call HTTP/1.1", smallBody), "HTTP/1.1 403 Forbidden"},
      {"a foreign origin", head(server, "POST /bridge/call HTTP/1.1", sessionLines(server) + "Origin: http://evil.example\r\n" + smallBody),
       "HTTP/1.1 403 Forbidden"},
      {"no session, 64 MiB", head(server, "POST /bridge/call HTTP/1.1", bigBody), "HTTP/1.1 413 Payload Too Large"},
      {"our page, 64 MiB", head(server, "POST /bridge/call HTTP/1.1", sessionLines(server) + bigBody),
       "HTTP/1.1 413 Payload Too Large"},
      {"our page, one byte past 1 MiB",
       head(server, "POST /bridge/call HTTP/1.1",
            sessionLines(server) + "Content-Length: " + std::to_string(kelvo::server::kMaxRequestBody + 1) + "\r\n"),
       "HTTP/1.1 413 Payload Too Large"},
      {"a body of unknown length", head(server, "POST /bridge/call HTTP/1.1", sessionLines(server) + "Transfer-Encoding: chunked\r\n"),
       "HTTP/1.1 411 Length Required"},
  };
  for (const auto& c : cases) {
    const auto fd = connectTo(server.port());
    ASSERT_TRUE(fd) << c.what;
    sendAll(fd.get(), c.request);
    EXPECT_EQ(statusLine(readUntilClosed(fd.get())), c.status) << c.what;
  }

  // A call of nearly 1 MiB is still read and answered.
  const std::string name(kelvo::server::kMaxRequestBody - 100, 'n');
  // The JSON around the name adds 30 characters, 27 before and 3 after, so the body is 70 bytes
  // below kMaxRequestBody.
  const auto reply = server.client()->Post("/bridge/call", R"({"method":"Greet","args":[")" + name + R"("]})",
                                           "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"result":"hi )" + name + R"("})");
}

// The stranger and the page both arrive when the places are taken and differ in the session they
// present, so the server has to look at the request before turning a connection away.
TEST(ConnectionLimits, PastTheCapOthersAreTurnedAwayAndOurPageIsStillServed) {
  const ServingLoopback server(greeting());
  // Connections that hold their place and send nothing.
  std::vector<kelvo::util::UniqueFd> idle;
  for (std::size_t i = 0; i < kelvo::server::kOpenConnections; ++i) {
    // Kept in the vector so that the sockets stay open; a dropped descriptor would free its place
    // and the cap would not be reached.
    idle.push_back(connectTo(server.port()));
    ASSERT_TRUE(idle.back());
  }

  const auto stranger = connectTo(server.port());
  sendAll(stranger.get(), head(server, "GET / HTTP/1.1", ""));
  const std::string refused = readUntilClosed(stranger.get());
  EXPECT_EQ(statusLine(refused), "HTTP/1.1 503 Service Unavailable");

  const auto page = server.client();
  const auto reply = page->Post("/bridge/call", R"({"method":"Greet","args":["page"]})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"result":"hi page"})");

  // Once the idle ones go, everyone is served again.
  idle.clear();
  // The server notices the closed sockets in its own time, so 503 is accepted until the first 404.
  // Any other status, including the empty one after a failed connect, ends the test, and the
  // attempt limit keeps it from looping forever.
  for (int attempt = 0;; ++attempt) {
    const auto fd = connectTo(server.port());
    sendAll(fd.get(), head(server, "GET /no-such-page HTTP/1.1", "Connection: close\r\n"));
    const std::string status = statusLine(readUntilClosed(fd.get()));
    if (status == "HTTP/1.1 404 Not Found") break;
    ASSERT_EQ(status, "HTTP/1.1 503 Service Unavailable");
    ASSERT_LT(attempt, 10'000) << "the closed connections were never let go";
  }
}

}  // namespace
