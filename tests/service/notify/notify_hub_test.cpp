// The notification hub against the page's own socket.io-client 2.x (driven by
// Node) and against bare WebSocket clients where a client must misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/support/notify_harness.h"
#include "service/support/service_fixture.h"

namespace kelvo::service::notify {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using kelvo::testing::NodeClients;
using kelvo::testing::NotifyServer;
using kelvo::testing::ServiceFixture;
using nlohmann::json;

// Starts a real notification server and connects clients over real sockets, either through a Node
// program or through BareClient, then checks who gets which frames and how sessions end. The token
// in the connection URL picks the customer, by way of resolveTestToken or a test's own resolver.
// Tests that compare received frames wait for the ready line, publish through the hub, then
// publish a sync frame to kControl, whose connection makes the Node program report what its
// clients received. BareClient tests read packet by packet, so their reads must follow the order
// in which the hub sends. kControl lies outside the customer numbers that the tests publish to, so
// test frames never reach the control connection.
constexpr CustomerId kControl = 999999;

// Tokens "t<n>" belong to customer n; "control" to the customer whose frames
// tell the Node program to report; "broken-store" fails as a store might.
// Anything else is unknown.
std::optional<CustomerId> resolveTestToken(const std::string& token) {
  if (token == "control") return kControl;
  // Throwing differs from returning nullopt: it lets a test show that a failed lookup still leaves
  // the client connected, but without any customer's frames.
  if (token == "broken-store") throw std::runtime_error("the store is unavailable");
  // The length check keeps a lone "t" away from std::stoll, which throws on an empty string. "t12"
  // gives customer 12.
  if (token.size() > 1 && token[0] == 't') return std::stoll(token.substr(1));
  return std::nullopt;
}

HubOptions quickPings(std::chrono::milliseconds interval = 100ms) {
  HubOptions options;
  options.pingInterval = interval;  // several ping rounds per test
  // Kept far above the interval, so that only a test which sets its own pingTimeout can see a
  // session end for want of pings.
  options.pingTimeout = 10000ms;  // generous: a busy machine must not look like a dead client
  return options;
}

json expectLine(NodeClients& node) {
  auto line = node.nextLine();
  if (!line) {
    ADD_FAILURE() << "the Node clients ended early: " << node.errors();
    // ADD_FAILURE does not end the test. An empty object, unlike a null, lets callers go on using
    // value() with a default instead of meeting an exception.
    return json::object();
  }
  return *line;
}

// Publishes the sync frame and returns the clients' report that follows it.
json syncReport(NotifyServer& server, NodeClients& node, int sync) {
  server.hub().publish(kControl, json{{"sync", sync}}.dump());
  json line = expectLine(node);
  // The default of -1 matches no sync number in use, so a line without a report fails here, and
  // the empty array below then fails the callers' size checks.
  EXPECT_EQ(line.value("report", -1), sync) << line.dump();
  return line.value("clients", json::array());
}

std::string frame(const std::string& jobId, int percent) {
  // The quotes inside the key have to be escaped in the dumped text, so a frame that was altered
  // or encoded differently on its way would not compare equal. Keys are dumped in sorted order, so
  // equal arguments give equal text and tests can call this again to build the expected value.
  return json{{"method", "PREPARE_DOWNLOAD_PROGRESS"}, {"jobId", jobId}, {"key", "720p \"HD\""}, {"result", percent}}
      .dump();
}

TEST(NotifyHub, FramesReachOnlyTheConnectionsOfTheirCustomer) {
  NotifyServer server(resolveTestToken, quickPings());
  // The report lists clients in the order of these groups: 0 and 1 hold t1, 2 holds t2, 3 has no
  // token, 4 an unknown one and 5 the one whose lookup throws.
  NodeClients node({{"url", server.origin()},
                    {"control", "control"},
                    {"pongs", 2},
                    {"clients",
                     {{{"token", "t1"}, {"count", 2}},
                      {{"token", "t2"}, {"count", 1}},
                      {{"token", nullptr}, {"count", 1}},
                      {{"token", "unknown-token"}, {"count", 1}},
                      {{"token", "broken-store"}, {"count", 1}}}}});
  ASSERT_EQ(expectLine(node), json({{"ready", true}})) << node.errors();
  EXPECT_EQ(server.hub().connectionCount(1), 2U);
  EXPECT_EQ(server.hub().connectionCount(2), 1U);
  // 2 + 1 + 1 + 1 + 1 clients plus the control connection make 7. The report below leaves the
  // control connection out and so has 6 entries.
  EXPECT_EQ(server.hub().connectionCount(), 7U);

  // The third text mixes non-ASCII characters with an escaped quote and backslash, the content
  // most likely to change if a frame were decoded and encoded again on its way.
  const std::vector<std::string> first = {frame("000000000000000001", 10), frame("000000000000000001", 55),
                                          json{{"text", "合成 完成"}, {"quote", "\"\\"}}.dump()};
  // publish returns the number of connections it addressed, which for customer 1 is both t1
  // clients.
  for (const auto& text : first) EXPECT_EQ(server.hub().publish(1, text), 2U);
  EXPECT_EQ(server.hub().publish(2, frame("000000000000000002", 7)), 1U);
  EXPECT_EQ(server.hub().publish(3, frame("000000000000000003", 7)), 0U);  // nobody connected

  const json clients = syncReport(server, node, 1);
  ASSERT_EQ(clients.size(), 6U);
  EXPECT_EQ(clients[0]["frames"], json(first));
  EXPECT_EQ(clients[1]["frames"], json(first));
  EXPECT_EQ(clients[2]["frames"], json({frame("000000000000000002", 7)}));
  EXPECT_EQ(clients[3]["frames"], json::array()) << "a connection without a token got frames";
  EXPECT_EQ(clients[4]["frames"], json::array()) << "a connection with an unknown token got frames";
  EXPECT_EQ(clients[5]["frames"], json::array()) << "a connection whose token could not be checked got frames";
  for (const auto& client : clients) {
    // Connections without a customer are still accepted as normal sessions: they connect once and
    // see no error, they just get no frames.
    EXPECT_EQ(client["connects"], 1) << client.dump();
    EXPECT_EQ(client["errors"], json::array()) << client.dump();
  }
}

TEST(NotifyHub, PingsAreAnsweredAcrossManyIntervalsOnOneSession) {
  NotifyServer server(resolveTestToken, quickPings());
  NodeClients node({{"url", server.origin()},
                    {"control", "control"},
                    {"pongs", 6},
                    {"clients", {{{"token", "t1"}, {"count", 1}}, {{"token", nullptr}, {"count", 1}}}}});
  ASSERT_EQ(expectLine(node), json({{"ready", true}})) << node.errors();
  const json clients = syncReport(server, node, 1);
  ASSERT_EQ(clients.size(), 2U);
  for (const auto& client : clients) {
    // With a ping every 100 ms, six pongs span several intervals, so a session that survived only
    // its first ping would fail here.
    EXPECT_GE(client["pongs"], 6);
    EXPECT_EQ(client["connects"], 1);
    EXPECT_EQ(client["disconnects"], 0);
    // One session id over the whole run shows that the client did not quietly reconnect, which
    // would have given it a second id.
    EXPECT_EQ(client["sessionIds"].size(), 1U);
  }
  EXPECT_NE(clients[0]["sessionIds"][0], clients[1]["sessionIds"][0]);
  // The clients keep their sessions between reports too.
  const json later = syncReport(server, node, 2);
  for (const auto& client : later) EXPECT_EQ(client["disconnects"], 0);
}

TEST(NotifyHub, AThousandConnectionsGetEveryFrameOfTheirCustomer) {
  NotifyServer server(resolveTestToken, quickPings(500ms));  // fewer pings: there are a thousand clients
  constexpr int kCustomers = 100;
  constexpr int kPerCustomer = 10;
  json groups = json::array();
  for (int customer = 1; customer <= kCustomers; ++customer) {
    groups.push_back({{"token", "t" + std::to_string(customer)}, {"count", kPerCustomer}});
  }
  NodeClients node({{"url", server.origin()}, {"control", "control"}, {"pongs", 2}, {"clients", groups}});
  ASSERT_EQ(expectLine(node), json({{"ready", true}})) << node.errors();
  // 100 customers with 10 clients each, plus the control connection, make 1001. This is asserted
  // before publishing because the counts below assume that everyone is connected.
  ASSERT_EQ(server.hub().connectionCount(), static_cast<std::size_t>(kCustomers * kPerCustomer + 1));

  // Rounds are the outer loop, so each customer's three frames are interleaved with those of the
  // other 99.
  for (int round = 0; round < 3; ++round) {
    for (int customer = 1; customer <= kCustomers; ++customer) {
      EXPECT_EQ(server.hub().publish(customer, frame(std::to_string(customer), round)),
                static_cast<std::size_t>(kPerCustomer));
    }
  }
  const json clients = syncReport(server, node, 1);
  ASSERT_EQ(clients.size(), static_cast<std::size_t>(kCustomers * kPerCustomer));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Clients are reported group by group: indexes 0 to 9 belong to customer 1, index 10 gives 10
    // / 10 + 1 = 2, and index 999 gives 100.
    const std::string customer = std::to_string(i / kPerCustomer + 1);
    // Comparing whole arrays checks the order of the rounds as well as missing, doubled or foreign
    // frames.
    EXPECT_EQ(clients[i]["frames"], json({frame(customer, 0), frame(customer, 1), frame(customer, 2)}))
        << "connection " << i;
  }
}

TEST(NotifyHub, AClientWhoseProcessDiesIsForgotten) {
  NotifyServer server(resolveTestToken, quickPings());
  NodeClients node({{"url", server.origin()},
                    {"control", "control"},
                    {"pongs", 1},
                    {"clients", {{{"token", "t1"}, {"count", 3}}}}});
  ASSERT_EQ(expectLine(node), json({{"ready", true}})) << node.errors();
  EXPECT_EQ(server.hub().connectionCount(1), 3U);
  node.kill();
  // Zero over all customers, so the control connection, which lived in the same process, must be
  // gone as well.
  EXPECT_TRUE(server.waitForConnectionCount(0));
  EXPECT_EQ(server.hub().publish(1, "{}"), 0U);
}

// A bare WebSocket client, for what the real client never does.
class BareClient {
 public:
  // Makes only the TCP connection. The WebSocket handshake is a separate call, so a test can send
  // plain HTTP through stream() instead. All calls on the socket are synchronous, so the
  // io_context never has to run.
  explicit BareClient(unsigned short port) : socket_(context_) {
    asio::ip::tcp::resolver resolver(context_);
    beast::get_lowest_layer(socket_).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  beast::error_code handshake(const std::string& target, websocket::response_type& response) {
    beast::error_code error;
    // The form with an error code is used because a declined upgrade is an expected result in some
    // tests. The response then holds the HTTP status and body of the refusal.
    socket_.handshake(response, "127.0.0.1", target, error);
    return error;
  }
  // The next text message, or nothing once the session is over.
  std::optional<std::string> read() {
    // A read appends to its buffer, so each message gets a fresh one.
    beast::flat_buffer buffer;
    beast::error_code error;
    // Blocks until a whole message arrives or the session ends. Beast also answers a close frame
    // inside this call, so a client that does not read never completes the close handshake.
    socket_.read(buffer, error);
    if (error) {
      // Kept so that tests can tell a proper close, websocket::error::closed, from a connection
      // that was simply dropped.
      lastError_ = error;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }
  void write(const std::string& text) { socket_.write(asio::buffer(text)); }
  beast::error_code lastError() const { return lastError_; }
  websocket::close_reason closeReason() const { return socket_.reason(); }
  beast::tcp_stream& stream() { return socket_.next_layer(); }

 private:
  // Must stay declared before socket_, which is built from it and has to be destroyed first.
  asio::io_context context_;
  websocket::stream<beast::tcp_stream> socket_;
  beast::error_code lastError_;
};

// Signs in as customer 1 under resolveTestToken.
const std::string kTarget = "/socket.go/?EIO=3&transport=websocket&token=t1";

TEST(NotifyHub, HandshakeThenPongsThenCutOffWhenThePingsStop) {
  HubOptions options;
  options.pingInterval = 500ms;
  options.pingTimeout = 1500ms;  // room for a busy machine between the steps below
  NotifyServer server(resolveTestToken, options);
  BareClient client(server.port());
  websocket::response_type response;
  ASSERT_FALSE(client.handshake(kTarget, response));

  // The empty default turns a session that ended early into a failed comparison, since substr(0,
  // 1) of an empty string is empty rather than an error.
  const std::string open = client.read().value_or("");
  ASSERT_EQ(open.substr(0, 1), "0");
  const json handshake = json::parse(open.substr(1));
  EXPECT_EQ(handshake["pingInterval"], 500);
  EXPECT_EQ(handshake["pingTimeout"], 1500);
  EXPECT_EQ(handshake["sid"].get<std::string>().size(), 20U);
  // The hub sends "40" unasked as its second packet, so it must be read before any reply to what
  // the client writes.
  EXPECT_EQ(client.read().value_or(""), "40");

  client.write("2probe");
  EXPECT_EQ(client.read().value_or(""), "3probe");
  // Joining another namespace is refused, yet the session lives on, as the ping further down
  // shows.
  client.write("40/admin,");
  EXPECT_EQ(client.read().value_or(""), R"(44/admin,"Invalid namespace")");
  client.write(R"(42["anything","at all"])");  // ignored
  // The next message must be this ping's pong; had the event above been answered, that answer
  // would be read here instead.
  client.write("2");
  EXPECT_EQ(client.read().value_or(""), "3");

  // No more pings: the service gives up on this client and drops it.
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(server.waitForConnectionCount(0));
}

TEST(NotifyHub, AClientThatStopsReadingIsCutOffWithoutHoldingUpPublish) {
  HubOptions options = quickPings();
  // A small limit, so that few waiting frames are enough to have the client cut off.
  options.queueLimit = 8;
  NotifyServer server(resolveTestToken, options);
  BareClient stuck(server.port());
  websocket::response_type response;
  ASSERT_FALSE(stuck.handshake(kTarget, response));
  ASSERT_TRUE(server.waitForConnectionCount(1));

  // Far more than the socket buffers hold: the writes stall, the queue fills.
  const std::string big = json{{"padding", std::string(256 * 1024, 'x')}}.dump();
  // Up to 200 frames of about 256 KiB, some 50 MiB in all, while the client never reads. The loop
  // stops as soon as the hub drops the connection. It runs on the test's own thread, so a publish
  // that waited for the client would hang the test here.
  for (int i = 0; i < 200 && server.hub().connectionCount(1) == 1; ++i) server.hub().publish(1, big);
  EXPECT_TRUE(server.waitForConnectionCount(0));
}

TEST(NotifyHub, RefusesOtherProtocolsAndRequestsThatAreNoUpgrade) {
  NotifyServer server(resolveTestToken, quickPings());
  {
    BareClient client(server.port());
    websocket::response_type response;
    EXPECT_EQ(client.handshake("/socket.go/?EIO=4&transport=websocket", response),
              websocket::error::upgrade_declined);
    EXPECT_EQ(response.result(), beast::http::status::bad_request);
    EXPECT_EQ(json::parse(response.body())["code"], 5);
  }
  {
    BareClient client(server.port());
    // A plain GET without upgrade headers; 11 stands for HTTP/1.1, which requires the Host field
    // set below.
    beast::http::request<beast::http::string_body> request{beast::http::verb::get, "/socket.go/?EIO=3&transport=polling", 11};
    request.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(client.stream(), request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> answer;
    beast::http::read(client.stream(), buffer, answer);
    EXPECT_EQ(answer.result(), beast::http::status::bad_request);
  }
  // Refused requests must not leave a connection behind in the hub's count.
  EXPECT_EQ(server.hub().connectionCount(), 0U);
}

TEST(NotifyHub, StopClosesEverySessionAndRefusesNewOnes) {
  NotifyServer server(resolveTestToken, quickPings());
  BareClient client(server.port());
  websocket::response_type response;
  ASSERT_FALSE(client.handshake(kTarget, response));
  EXPECT_EQ(client.read().value_or("").substr(0, 1), "0");
  EXPECT_EQ(client.read().value_or(""), "40");

  server.hub().stop();
  std::optional<std::string> message;
  while ((message = client.read())) EXPECT_EQ(message->substr(0, 1), "3");  // only pongs may still come
  // Together with the close code, this shows that the hub ended the session with a close frame and
  // did not just drop the socket.
  EXPECT_EQ(client.lastError(), websocket::error::closed);
  EXPECT_EQ(client.closeReason().code, websocket::close_code::going_away);
  EXPECT_TRUE(server.waitForConnectionCount(0));

  // The TCP connection still succeeds after stop(), as the constructor would throw otherwise; it
  // is the upgrade that gets refused.
  BareClient late(server.port());
  websocket::response_type refused;
  EXPECT_EQ(late.handshake(kTarget, refused), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.result(), beast::http::status::service_unavailable);
}


// Opens a session on `client` and reads the handshake's two packets.
void openSession(BareClient& client, const std::string& target) {
  websocket::response_type response;
  // A failed ASSERT returns from this helper only, so the calling test carries on. ASSERT also
  // needs the helper to return void.
  ASSERT_FALSE(client.handshake(target, response));
  // Both packets are consumed here so that a later read() meets only what the hub sends
  // afterwards.
  EXPECT_EQ(client.read().value_or("").substr(0, 1), "0");
  EXPECT_EQ(client.read().value_or(""), "40");
}

TEST(NotifyHub, StoppingWithinAGraceClosesSessionsThatAnswerAndCutsOffThoseThatDoNot) {
  // Only the hub's own cut-off may end the silent session within the test's
  // guard: neither the close handshake's time-out nor the ping rule.
  HubOptions options;
  options.handshakeTimeout = 600s;
  options.pingTimeout = 600s;
  NotifyServer server(resolveTestToken, options);
  BareClient answering(server.port());
  BareClient silent(server.port());
  openSession(answering, kTarget);
  openSession(silent, kTarget);
  ASSERT_TRUE(server.waitForConnectionCount(2));

  // One client reads on, so it answers the close while the hub waits; the other reads nothing.
  std::thread reading([&answering] {
    while (answering.read()) {
    }
  });
  // Called while the other thread reads, because the answering client can complete the close
  // handshake only during a read.
  server.hub().stopWithin(200ms);
  // The join must come before lastError() is looked at, since the reading thread writes that
  // field.
  reading.join();
  EXPECT_EQ(answering.lastError(), websocket::error::closed);
  EXPECT_EQ(answering.closeReason().code, websocket::close_code::going_away);
  EXPECT_TRUE(server.waitForConnectionCount(0));
  // Only the end of the session is checked, not its error: this client did not read during the
  // stop, so a close frame may still be waiting in its socket buffer.
  EXPECT_FALSE(silent.read());
}

// The service's notification sockets share its HTTP threads: stopping it
// closes them with the close handshake before those threads end.
TEST(NotifyService, StoppingTheServiceClosesItsSocketsWithTheCloseHandshake) {
  ServiceFixture fixture;
  fixture.start();
  const std::string token = fixture.signUp("13800000031");
  BareClient signedIn(static_cast<unsigned short>(fixture.port()));
  BareClient anonymous(static_cast<unsigned short>(fixture.port()));
  openSession(signedIn, "/socket.go/?EIO=3&transport=websocket&token=" + token);
  // An unknown token still opens a session, so stopping the service has to close anonymous sockets
  // too.
  openSession(anonymous, "/socket.go/?EIO=3&transport=websocket&token=unknown");

  std::vector<std::thread> reading;
  for (BareClient* client : {&signedIn, &anonymous}) {
    // The pointer is captured by value because the loop variable is gone before the thread ends.
    // Each client needs a thread of its own, as read() blocks and both must answer the close while
    // stop() runs.
    reading.emplace_back([client] {
      while (client->read()) {
      }
    });
  }
  fixture.service().stop();
  for (auto& thread : reading) thread.join();
  for (const BareClient* client : {&signedIn, &anonymous}) {
    EXPECT_EQ(client->lastError(), websocket::error::closed);
    EXPECT_EQ(client->closeReason().code, websocket::close_code::going_away);
  }
}

// Every connect and disconnect of the plan's page-like clients until they end.
std::vector<json> watchGoodbyes(NodeClients& node) {
  std::vector<json> lines;
  // Ends at the program's "done" line or when its output ends, whichever comes first.
  while (auto line = node.nextLine()) {
    if (line->contains("done")) break;
    lines.push_back(*line);
  }
  return lines;
}

std::size_t eventsOf(const std::vector<json>& lines, int client, const std::string& event) {
  return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
    // The defaults make a line without a client number or event count as no match instead of
    // throwing.
    return line.value("client", -1) == client && line.value("event", "") == event;
  });
}

TEST(NotifyHub, ConnectionsWithoutAValidTokenAreToldGoodbyeAfterTheGraceAndDoNotComeBack) {
  HubOptions options = quickPings(1000ms);
  // Well below the 3000 ms of watchMs, which leaves time for an unwanted reconnect to show up as a
  // second connect event.
  options.anonymousGrace = 800ms;
  NotifyServer server(resolveTestToken, options);
  NodeClients node({{"url", server.origin()}, {"tokens", {nullptr, "unknown-token", "t1"}}, {"watchMs", 3000}},
                   "page_goodbyes.mjs");
  const std::vector<json> lines = watchGoodbyes(node);
  // Client numbers are positions in the tokens list: 0 has no token, 1 an unknown one, and 2 is
  // signed in with t1.
  for (const int anonymous : {0, 1}) {
    EXPECT_EQ(eventsOf(lines, anonymous, "connect"), 1U) << json(lines).dump();
    EXPECT_EQ(eventsOf(lines, anonymous, "disconnect"), 1U) << json(lines).dump();
  }
  // The page's client takes the goodbye as the service's own: it does not retry.
  for (const json& line : lines) {
    if (line.value("event", "") == "disconnect") {
      EXPECT_EQ(line["reason"], "io server disconnect") << line.dump();
    }
  }
  EXPECT_EQ(eventsOf(lines, 2, "connect"), 1U);
  EXPECT_EQ(eventsOf(lines, 2, "disconnect"), 0U) << "a signed-in connection was ended";
}

TEST(NotifyHub, ConnectionsWhoseTokenEndedAreToldGoodbyeOnARecheck) {
  // The resolver captures mutex and valid by reference, so both must be declared before the server
  // in order to outlive it.
  std::mutex mutex;
  std::set<std::string> valid{"t1", "t2", "t3"};
  const auto resolve = [&](const std::string& token) -> std::optional<CustomerId> {
    const std::lock_guard lock(mutex);
    if (!valid.contains(token)) return std::nullopt;
    return std::stoll(token.substr(1));
  };
  HubOptions options = quickPings(1000ms);
  options.tokenRecheck = 500ms;
  NotifyServer server(resolve, options);
  NodeClients node({{"url", server.origin()}, {"tokens", {"t1", "t1", "t2", "t3"}}, {"watchMs", 3000}},
                   "page_goodbyes.mjs");
  // This takes one connect line out of the stream, so the lines collected later are used to count
  // disconnects only.
  ASSERT_EQ(expectLine(node).value("event", ""), "connect");
  ASSERT_TRUE(server.waitForConnectionCount(4));
  {
    // The lock must be released before recheck() is called: the mutex is not recursive, so a
    // resolver call on this same thread would deadlock.
    const std::lock_guard lock(mutex);
    valid.erase("t1");  // revoked: told at once
    valid.erase("t2");  // ran out: found by the regular check
  }
  // Customer 1 has two connections with t1, and both are ended. Customer 3's token is still valid,
  // so its recheck ends none.
  EXPECT_EQ(server.hub().recheck(1), 2U);
  EXPECT_EQ(server.hub().recheck(3), 0U);
  const std::vector<json> lines = watchGoodbyes(node);
  // Client 2 holds t2, for which recheck() is never called here, so its goodbye can come only from
  // the check set by tokenRecheck.
  for (const int client : {0, 1, 2}) EXPECT_EQ(eventsOf(lines, client, "disconnect"), 1U) << json(lines).dump();
  EXPECT_EQ(eventsOf(lines, 3, "disconnect"), 0U) << json(lines).dump();
}

}  // namespace
}  // namespace kelvo::service::notify
