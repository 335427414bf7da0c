// What keeps one client, or a crowd, from taking the service from everyone:
// bounded connections in all and per address, a full pool answering 503 at
// once, slow parses per customer bounded, covers on a pool of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "service/support/service_fixture.h"
#include "service/texts.h"
#include "support/local_server.h"
#include "util/base64.h"
#include "util/fd.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// A connection from a chosen loopback address.
util::UniqueFd connectFrom(const char* from, int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return {};
  timeval patience{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  return fd;
}

// The status of one GET on the connection; 0 when it was closed unanswered.
int askOn(const util::UniqueFd& fd) {
  if (!fd) return 0;
  const std::string request = "GET /api/v1/client/customer/in/china HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return 0;
  char buffer[512];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer - 1, 0);
  if (n < 12) return 0;
  return std::stoi(std::string(buffer + 9, 3));
}

TEST(ServerLimits, ConnectionsAreBoundedInAllAndPerAddress) {
  ServiceFixture fixture([](service::ServiceOptions& options) {
    options.limits.maxConnections = 6;
    options.limits.maxConnectionsPerAddress = 4;
  });
  fixture.start();
  const int port = fixture.port();

  std::vector<util::UniqueFd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connectFrom("127.0.0.2", port));
    ASSERT_EQ(askOn(held.back()), 200) << i;  // answered: each holds its place
  }
  // A fifth from the same address is closed unanswered; another address still gets in.
  EXPECT_EQ(askOn(connectFrom("127.0.0.2", port)), 0);
  for (int i = 0; i < 2; ++i) {
    held.push_back(connectFrom("127.0.0.3", port));
    ASSERT_EQ(askOn(held.back()), 200) << i;
  }
  // Six in all: nobody else.
  EXPECT_EQ(askOn(connectFrom("127.0.0.4", port)), 0);
  // Places come back when connections close.
  held.clear();
  int status = 0;
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = askOn(connectFrom("127.0.0.2", port));
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// Behind a reverse proxy every client comes from the proxy's address: it is
// bound only by the total, else the whole service would be capped at the
// bound of one address.
TEST(ServerLimits, AReverseProxyIsBoundOnlyByTheTotal) {
  ServiceFixture fixture([](service::ServiceOptions& options) {
    options.limits.maxConnections = 6;
    options.limits.maxConnectionsPerAddress = 2;
    options.trustedProxies = {"127.0.0.5"};
  });
  fixture.start();
  const int port = fixture.port();
  std::vector<util::UniqueFd> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(connectFrom("127.0.0.5", port));
    ASSERT_EQ(askOn(held.back()), 200) << i;
  }
  EXPECT_EQ(askOn(connectFrom("127.0.0.5", port)), 0);
}

// A parse that holds its thread until the test lets it go.
class Gate {
 public:
  nlohmann::ordered_json pass(const std::string& url) {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return nlohmann::ordered_json({{"title", url}});
  }
  void awaitInside(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return inside_ >= count; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(ServerLimits, AFullWaitingPoolAnswers503AtOnceWhileQuickOperationsGoOn) {
  Gate gate;
  ServiceFixture fixture([](service::ServiceOptions& options) {
    options.limits.waitingThreads = 1;
    options.limits.queueLimit = 1;
    options.parsesPerCustomer = 0;
  });
  fixture.parseWith([&gate](service::CustomerId, const std::string& url) { return gate.pass(url); });
  fixture.start();
  const std::string token = fixture.signUp("13800000001");

  auto first = std::async(std::launch::async, [&] { return fixture.post("/client/parse/video", {{"url", "a"}}, token); });
  gate.awaitInside(1);
  // One waits in the queue, the other is turned away at once: the thread is still held.
  auto second = std::async(std::launch::async, [&] { return fixture.post("/client/parse/video", {{"url", "b"}}, token); });
  auto third = std::async(std::launch::async, [&] { return fixture.post("/client/parse/video", {{"url", "c"}}, token); });
  auto& turnedAway = [&]() -> std::future<Reply>& {
    while (true) {
      if (second.wait_for(10ms) == std::future_status::ready) return second;
      if (third.wait_for(10ms) == std::future_status::ready) return third;
    }
  }();
  const Reply busy = turnedAway.get();
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.state(), 1);
  EXPECT_EQ(busy.message(), say(service::texts::busy, "en"));
  // History and sign-in are on other threads and go on.
  EXPECT_EQ(fixture.post("/client/customer/job/page", {{"pageNo", "1"}, {"pageSize", "10"}}, token).state(), 0);
  EXPECT_EQ(fixture.post("/client/customer/login", {{"name", "13800000001"}, {"password", "abc123"}}).state(), 0);

  gate.open();
  EXPECT_EQ(first.get().state(), 0);
  auto& waited = &turnedAway == &second ? third : second;
  EXPECT_EQ(waited.get().state(), 0);
}

TEST(ServerLimits, ACustomersParsesAtOnceAreBoundedAndOthersGoOn) {
  Gate gate;
  ServiceFixture fixture([](service::ServiceOptions& options) { options.parsesPerCustomer = 1; });
  fixture.parseWith([&gate](service::CustomerId, const std::string& url) { return gate.pass(url); });
  fixture.start();
  const std::string busy = fixture.signUp("13800000002");
  const std::string other = fixture.signUp("13800000003");

  auto first = std::async(std::launch::async, [&] { return fixture.post("/client/parse/video", {{"url", "a"}}, busy); });
  gate.awaitInside(1);
  for (const std::string lang : {"en", "cn"}) {
    const Reply refused = fixture.post("/client/parse/video", {{"url", "b"}, {"lang", lang}}, busy);
    EXPECT_EQ(refused.state(), 1);
    EXPECT_EQ(refused.message(), say(service::texts::parsesUnderWay, lang));
  }
  auto theirs = std::async(std::launch::async, [&] { return fixture.post("/client/parse/video", {{"url", "c"}}, other); });
  gate.awaitInside(2);
  gate.open();
  EXPECT_EQ(first.get().state(), 0);
  EXPECT_EQ(theirs.get().state(), 0);
  // Done, the customer may parse again.
  EXPECT_EQ(fixture.post("/client/parse/video", {{"url", "d"}}, busy).state(), 0);
}

TEST(ServerLimits, CoversHaveAPoolOfTheirOwn) {
  Gate gate;
  // A cover on 127.0.0.1 that is held at the gate; known as an image by its first bytes.
  const std::string cover = "GIF89a cover";
  LocalServer origin;
  origin.routes().Get("/cover.gif", [&](const httplib::Request&, httplib::Response& res) {
    gate.pass("");
    res.set_content(cover, "image/gif");
  });
  origin.start();
  ServiceFixture fixture([](service::ServiceOptions& options) {
    options.limits.fetchThreads = 1;
    options.limits.queueLimit = 1;
    options.loopbackDestinations = true;
  });
  fixture.parseWith([](service::CustomerId, const std::string& url) { return nlohmann::ordered_json({{"title", url}}); });
  fixture.start();
  const std::string token = fixture.signUp("13800000004");

  const std::string dimg = "/dimg?url=" + queryEscaped(util::base64Encode(origin.url("/cover.gif")));
  auto held = std::async(std::launch::async, [&] { return fixture.get(dimg); });
  gate.awaitInside(1);
  auto queued = std::async(std::launch::async, [&] { return fixture.get(dimg); });
  auto extra = std::async(std::launch::async, [&] { return fixture.get(dimg); });
  // One of the two beyond the held one is turned away at once.
  bool turnedAway = false;
  while (!turnedAway) {
    for (auto* pending : {&queued, &extra}) {
      if (pending->valid() && pending->wait_for(10ms) == std::future_status::ready) {
        EXPECT_EQ(pending->get().status, 503);
        turnedAway = true;
        break;
      }
    }
  }
  // A parse waits on another pool and is not held up by covers.
  EXPECT_EQ(fixture.post("/client/parse/video", {{"url", "x"}}, token).state(), 0);
  gate.open();
  EXPECT_EQ(held.get().body, cover);
  for (auto* pending : {&queued, &extra}) {
    if (pending->valid()) {
      EXPECT_EQ(pending->get().body, cover);
    }
  }
}

}  // namespace
}  // namespace kelvo::testing
