// The HTTP layer through real connections: limits, form bodies, CORS, the
// Host check, the upgrade hand-over and the paths each room answers.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "service/http/server.h"
#include "service/support/service_fixture.h"

namespace kelvo::testing {
namespace {

// Runs a service on a loopback port and checks what a client sees: status, headers, envelope, or a
// connection closed without a byte. Tests on this class get a freshly started service each. The
// others build their own, because options such as time limits, thread counts or the port must be
// set before start. Requests mostly go through the fixture's client, and raw sockets serve where
// the bytes must be broken or unfinished. The upgrade test runs a bare server with handlers of its
// own, and the busy test holds parses on a shared condition until it releases them.
class Http : public ::testing::Test {
 protected:
  void SetUp() override { fixture.start(); }
  ServiceFixture fixture;
};

// Sends raw bytes and answers everything the server wrote before closing.
std::string rawExchange(int port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  boost::asio::write(socket, boost::asio::buffer(bytes));
  // Closing only the sending side tells the server that no more input comes, while the answer can
  // still be read.
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  std::string answer;
  boost::system::error_code ec;
  char buffer[4096];
  while (true) {
    const size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    // The end of the stream arrives as an error code too, so this is the normal way out of the
    // loop.
    if (ec) break;
    answer.append(buffer, n);
  }
  return answer;
}

TEST_F(Http, BodyOverOneMebibyteIsRefusedWithAnEnvelope) {
  // Fetched before the oversized request, so that the sign-up below shows this same code outlived
  // the refusal.
  const std::string code = fixture.codeFor("13800138000");
  auto client = fixture.client();
  // One byte past 1 MiB on its own, 1,048,577 bytes; "name=" brings the body to 1,048,582.
  const std::string big(1024 * 1024 + 1, 'a');
  const Reply reply = ServiceFixture::convert(
      client.Post("/api/v1/client/customer/login", "name=" + big, "application/x-www-form-urlencoded"));
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.state(), 1);
  EXPECT_FALSE(reply.message().get<std::string>().empty());
  // Nothing changed: the code still signs up.
  const Reply signup = fixture.post("/client/customer/signup",
                                    {{"mobile", "13800138000"}, {"code", code}, {"password", "abc123"}, {"terms", "true"}});
  EXPECT_EQ(signup.state(), 0);
}

TEST_F(Http, UrlEncodedBodiesWorkLikeMultipart) {
  fixture.signUp("13800138000", "abc123");
  auto client = fixture.client();
  // The escapes sit inside the password: %31 is "1" and %32 is "2", so "abc%31%323" reads as
  // abc123, the password signed up above. Sign-in succeeds only if the body is decoded before the
  // check.
  const Reply reply = ServiceFixture::convert(client.Post("/api/v1/client/customer/login",
                                                          "name=13800138000&password=abc%31%323&app=1024&lang=en",
                                                          "application/x-www-form-urlencoded"));
  EXPECT_EQ(reply.state(), 0) << reply.body;
}

TEST_F(Http, MalformedBodiesGetAClearEnvelopeNever500) {
  struct Case {
    std::string contentType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data", "--x\r\n\r\nabc\r\n--x--"},                               // no boundary named
      {"multipart/form-data; boundary=x", "garbage"},                                   // never starts
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated"},
      {"multipart/form-data; boundary=x", "--x\r\nno colon here\r\n\r\nv\r\n--x--"},
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data\r\n\r\nv\r\n--x--"},  // no name
      {"multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--x--"},
      {"application/x-www-form-urlencoded", "name=%zz&password=a"},
      {"application/x-www-form-urlencoded", "name=%4"},
  };
  auto client = fixture.client();
  // One client sends all the cases, so each refusal must also leave the service able to answer the
  // next request.
  for (const auto& c : cases) {
    const Reply reply = ServiceFixture::convert(client.Post("/api/v1/client/customer/login", c.body, c.contentType.c_str()));
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.state(), 1) << c.body;
    EXPECT_TRUE(reply.message().is_string()) << reply.body;
  }
  // The query string is held to the same rule as a form body: G is no hex digit, so the request is
  // refused and the escape is not passed on as text.
  const Reply badQuery = ServiceFixture::convert(client.Get("/api/v1/client/customer/in/china?lang=%G1"));
  EXPECT_EQ(badQuery.status, 400);
  EXPECT_EQ(badQuery.state(), 1);
}

TEST_F(Http, UnknownPathsAndMethodsAnswerEnvelopes) {
  auto client = fixture.client();
  const Reply unknown = ServiceFixture::convert(client.Get("/api/v1/client/nothing"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.state(), 1);
  // The path exists, but for POST, so the answer is 405 and not the 404 of an unknown path.
  const Reply wrongMethod = ServiceFixture::convert(client.Get("/api/v1/client/customer/login"));
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.state(), 1);
}

TEST_F(Http, OversizedHeadersAreRefused) {
  auto client = fixture.client();
  const Reply reply =
      ServiceFixture::convert(client.Get("/api/v1/client/customer/in/china", {{"X-Filler", std::string(20000, 'x')}}));
  EXPECT_EQ(reply.status, 431);
}

TEST_F(Http, BrokenRequestLineGetsNoServiceAnswer) {
  // Not HTTP, so nothing to answer in HTTP: the connection is closed without a byte.
  EXPECT_EQ(rawExchange(fixture.port(), "NOT HTTP AT ALL\r\n\r\n"), "");
  // A proper request line, but the Host header lacks its colon, so the header block cannot be
  // parsed.
  EXPECT_EQ(rawExchange(fixture.port(), "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"), "");
  // And the service goes on serving.
  auto client = fixture.client();
  EXPECT_EQ(ServiceFixture::convert(client.Get("/api/v1/client/customer/in/china")).state(), 0);
}

TEST_F(Http, CorsOnlyForThePagesOrigins) {
  // The service is already running here, since SetUp started it: the origins are set on a live
  // service.
  fixture.service().allowPageOrigins({"http://127.0.0.1:5000", "http://localhost:5000"});
  auto client = fixture.client();
  for (const std::string origin : {"http://127.0.0.1:5000", "http://localhost:5000"}) {
    const auto preflight = client.Options("/api/v1/client/customer/login",
                                          {{"Origin", origin}, {"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "authorization"}});
    // The client's result is empty when the exchange itself failed, so it must be checked before
    // anything is read through it.
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    // The answer names the one origin that asked, not a wildcard or the whole list.
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Headers").find("authorization"), std::string::npos);
    const auto get = client.Get("/api/v1/client/customer/in/china", {{"Origin", origin}});
    ASSERT_TRUE(get);
    EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), origin);
  }
  const auto foreign = client.Get("/api/v1/client/customer/in/china", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  // Only the port differs from an allowed origin. Scheme, host and port together make an origin,
  // so 5001 is as foreign as another host.
  const auto foreignPreflight = client.Options("/api/v1/client/customer/login", {{"Origin", "http://127.0.0.1:5001"}});
  ASSERT_TRUE(foreignPreflight);
  EXPECT_EQ(foreignPreflight->status, 403);
}

TEST(HttpEmbedded, OnlyTheLoopbackNamesOfItsPortAreAnswered) {
  ServiceFixture embedded([](service::ServiceOptions& o) { o.embedded = true; });
  embedded.start();
  const std::string port = std::to_string(embedded.port());
  auto client = embedded.client();
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    const auto reply = client.Get("/api/v1/client/customer/in/china", {{"Host", host}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << host;
  }
  // Three ways to miss: a foreign name with the right port, a loopback address with the wrong
  // port, and an empty Host. The connection itself comes over loopback each time, so only the
  // header can decide.
  for (const std::string& host : {std::string("evil.example:") + port, std::string("127.0.0.1:1"), std::string("")}) {
    const auto reply = client.Get("/api/v1/client/customer/in/china", {{"Host", host}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 421) << host;
  }
}

TEST(HttpUpgrade, SocketPathUpgradesAreHandedOverWhole) {
  // Declared before the server and so destroyed after it, because the upgrade handler holds it by
  // reference.
  std::promise<std::string> handed;
  service::http::Server server(std::make_shared<service::http::AccessRules>());
  // Port 0 lets the system choose a free port, which server.port() reports afterwards. An empty
  // string from bind means success.
  ASSERT_EQ(server.bind("127.0.0.1", 0), "");
  server.serve({[](const service::http::Request&) { return service::http::Response::text("not an upgrade", 404); },
                {},
                [&handed](boost::beast::tcp_stream stream, service::http::RawRequest request, std::shared_ptr<void>) {
                  // Stands in for the notification hub: accept, then say which request it got.
                  boost::beast::websocket::stream<boost::beast::tcp_stream> ws(std::move(stream));
                  // The server has already read the upgrade request off the stream, so the
                  // handshake must be completed from the parsed request; waiting for it on the
                  // stream would find nothing.
                  ws.accept(request);
                  ws.write(boost::asio::buffer(std::string(request.target())));
                  // Set before the close, so the test's wait for the target does not depend on how
                  // the closing handshake goes.
                  handed.set_value(std::string(request.target()));
                  boost::beast::error_code ignored;
                  ws.close(boost::beast::websocket::close_code::normal, ignored);
                }});

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/socket.go/?EIO=3&transport=websocket&token=t");
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "/socket.go/?EIO=3&transport=websocket&token=t");
  EXPECT_EQ(handed.get_future().get(), "/socket.go/?EIO=3&transport=websocket&token=t");
}

// Beside the API, each room answers its own paths from the start: merge links,
// finished files, subtitles and covers.
TEST(HttpRooms, EveryRoomAnswersItsPathsBesideTheApi) {
  ServiceFixture fixture;
  fixture.start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // %40 is "@", which is outside the base64 alphabet, so both address cases fail on decoding
  // before any fetch could matter. The merge link without a sign-in answers 200 and carries its
  // refusal in the body's state.
  const std::vector<Case> cases = {
      {"/video_merge?params=e30%3D&mode=WEBSOCKET&jobId=7&quality=720p", 200,
       R"({"state":10002,"message":"Please sign in."})"},
      {"/dimg?url=%40%40%40%40", 400, "The address is not valid base64."},
      {"/video_parse/download/vtt?url=%40%40%40%40", 400, "The address is not valid base64."},
      {"/files/abc.mp4", 404, ""},
  };
  for (const auto& c : cases) {
    const Reply reply = getFrom(fixture.port(), c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    // An empty expected body means the body is not compared, only the status.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
}

}  // namespace
}  // namespace kelvo::testing

namespace kelvo::testing {
namespace {

TEST(HttpSlowClient, AClientThatNeverFinishesItsRequestIsDropped) {
  ServiceFixture fixture([](service::ServiceOptions& o) { o.limits.requestTime = std::chrono::seconds(1); });
  fixture.start();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(fixture.port())});
  // The blank line that ends the headers is missing, so the server can only go on waiting until
  // requestTime, one second here, runs out.
  boost::asio::write(socket, boost::asio::buffer(std::string("GET /api/v1/client/customer/in/china HTTP/1.1\r\nHost: x\r\n")));
  // The rest never comes: the service ends the connection without an answer.
  std::string answer;
  boost::system::error_code ec;
  char buffer[1024];
  while (!ec) {
    const size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    answer.append(buffer, n);
  }
  // An end of stream, not a reset: the connection is closed in an orderly way.
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(answer, "");
}

// A parse waits on another program for up to half a minute; while as many are
// under way as there are threads for quick work, sign-in, History and the
// account must still answer.
TEST(HttpBusy, WaitingParsesDoNotHoldUpTheQuickOperations) {
  // One customer's four parses at once: past the bound per customer, which is not tried here.
  ServiceFixture fixture([](service::ServiceOptions& o) {
    // Four parses are started against two worker threads. If parses ran on those threads, only two
    // could begin and the count would never reach four.
    o.limits.workerThreads = 2;
    o.parsesPerCustomer = 0;
  });
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool released = false;
  fixture.parseWith([&](service::CustomerId, const std::string&) {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    // Waiting gives up the mutex, so all the parses can be inside at once. The flag stays set
    // after the release, so a parse that arrives later passes straight through.
    changed.wait(lock, [&] { return released; });
    return nlohmann::ordered_json({{"title", "Clip"}});
  });
  fixture.start();
  const std::string token = fixture.signUp("13800138000");
  const auto release = [&] {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };

  std::vector<std::future<Reply>> parses;
  for (int i = 0; i < 4; ++i) {
    // The index is copied because the loop changes it while the task runs. A future from
    // std::async blocks in its destructor until its task ends, so every way out of this test must
    // release the parses first.
    parses.push_back(std::async(std::launch::async, [&fixture, &token, i] {
      return fixture.post("/client/parse/video", {{"url", "http://127.0.0.1:9/" + std::to_string(i)}}, token);
    }));
  }
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting == 4; })) {
      // release() takes the same mutex, so keeping the lock here would deadlock.
      lock.unlock();
      release();
      FAIL() << "only " << waiting << " parses started";
    }
  }
  // Run on a thread of its own, so that a blocked request shows up as a timeout and does not hang
  // the test.
  auto info = std::async(std::launch::async, [&fixture, &token] { return fixture.get("/client/customer/get/info", token); });
  // Noted before the release: an answer that comes only once the parses are let go does not count.
  // Releasing before the checks also lets info.get() return when the request was held up.
  const bool answered = info.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release();
  EXPECT_TRUE(answered) << "the account's request waited for the parses";
  EXPECT_EQ(info.get().state(), 0);
  for (auto& parse : parses) EXPECT_EQ(parse.get().state(), 0);
}

TEST(HttpPort, ATakenPortFallsBackToAFreeOneWhenAllowed) {
  ServiceFixture first;
  // Must be started before the others are built, since both take their port from it, and it keeps
  // that port in use to the end of the test.
  first.start();
  ServiceFixture second([&first](service::ServiceOptions& o) {
    o.port = first.port();
    o.fallBackToFreePort = true;
  });
  second.start();
  EXPECT_NE(second.port(), first.port());
  EXPECT_EQ(second.get("/client/customer/in/china").state(), 0);
  // The same taken port without the fallback: start fails with an exception and does not quietly
  // move to another port.
  ServiceFixture strict([&first](service::ServiceOptions& o) { o.port = first.port(); });
  EXPECT_THROW(strict.start(), std::runtime_error);
}

}  // namespace
}  // namespace kelvo::testing
