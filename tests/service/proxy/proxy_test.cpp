// The service's forward proxy, through which yt-dlp and FFmpeg reach the
// network: its reading of request heads, and the policy applied to the
// address it actually connects to, on every request. Everything stays on
// loopback: 127.0.0.2 stands for a private address (a rule names it so), and a
// listener there shows that a refused destination was never connected to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/fetch/destination_policy.h"
#include "service/merge/finished_files.h"
#include "service/merge/merge_routes.h"
#include "service/merge/merge_service.h"
#include "service/parse/link_signer.h"
#include "service/parse/parse_operation.h"
#include "service/parse/parse_routes.h"
#include "service/proxy/forward_proxy.h"
#include "service/proxy/proxy_request.h"
#include "service/store/open_store.h"
#include "service/support/fixture_media.h"
#include "service/support/test_database.h"
#include "util/fd.h"
#include "util/text.h"

namespace kelvo::servicetest {
namespace {

using service::parse::parseAnswer;

using service::merge::mergeAnswer;

using service::fetch::DestinationRules;
using service::proxy::ForwardProxy;
using service::proxy::ProxySettings;
using service::proxy::readProxyRequest;
using namespace std::chrono_literals;

// A listener that only counts who connected.
class CountingListener {
 public:
  explicit CountingListener(const char* address) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &where.sin_addr);
    const int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd_.get(), 64) != 0) {
      throw std::runtime_error("cannot listen on " + std::string(address));
    }
    socklen_t length = sizeof where;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    address_ = address;
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(fd_.get(), nullptr, nullptr);
        if (client < 0) return;
        ++accepted_;
        ::close(client);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://" + address_ + ":" + std::to_string(port_) + path; }
  std::string authority() const { return address_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  util::UniqueFd fd_;
  std::string address_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// An origin on 127.0.0.1 that redirects, lists segments, and shows what it got.
class Origin {
 public:
  Origin() {
    server_.Get("/to", [](const httplib::Request& q, httplib::Response& r) { r.set_redirect(q.get_param_value("where")); });
    server_.Get("/list.m3u8", [](const httplib::Request& q, httplib::Response& r) {
      std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
      for (int i = 0; i < 3; ++i) list += "#EXTINF:1.0,\n" + q.get_param_value("segments") + std::to_string(i) + ".ts\n";
      list += "#EXT-X-ENDLIST\n";
      r.set_content(list, "application/vnd.apple.mpegurl");
    });
    server_.Get("/echo", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.target + "|" + q.get_header_value("Connection") + "|" + q.get_header_value("Proxy-Authorization"),
                    "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Origin() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Loopback allowed except 127.0.0.2, which stands for a private address.
ProxySettings privateTwo() {
  return {[](const sockaddr& address, socklen_t length) {
    return service::fetch::destinationAllowed(address, length, DestinationRules{true, {"127.0.0.2"}});
  }};
}

// Sends `text` to the proxy route and reads until the proxy closes.
std::string exchange(const std::string& routeUrl, const std::string& text) {
  const int port = std::stoi(routeUrl.substr(routeUrl.rfind(':') + 1));
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return "(no connection)";
  timeval patience{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ProxyRequest, ReadsTunnelsAndAbsoluteAddressesAndNothingElse) {
  struct Case {
    std::string head;
    bool served;
    bool tunnel;
    std::string host, port;
  };
  const std::vector<Case> cases = {
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", true, true, "example.com", "443"},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, true, "::1", "8443"},
      {"GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", true, false, "example.com", "80"},
      {"GET HTTP://10.0.0.5:8080 HTTP/1.0\r\n\r\n", true, false, "10.0.0.5", "8080"},
      {"GET http://[fd00::1]:81/x HTTP/1.1\r\n\r\n", true, false, "fd00::1", "81"},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", false, true, "", ""},                  // no port
      {"GET /origin-form HTTP/1.1\r\nHost: example.com\r\n\r\n", false, false, "", ""},  // not for a proxy
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", false, false, "", ""},            // https goes by CONNECT
      {"GET ftp://example.com/ HTTP/1.1\r\n\r\n", false, false, "", ""},
      {"GET http://user:pw@example.com/ HTTP/1.1\r\n\r\n", false, false, "", ""},
      {"GET http://exa mple.com/ HTTP/1.1\r\n\r\n", false, false, "", ""},
      {"GET http://example.com:99999999/ HTTP/1.1\r\n\r\n", false, false, "", ""},
      {"GET http://example.com/ SPDY/3\r\n\r\n", false, false, "", ""},
      {"\r\n\r\n", false, false, "", ""},
  };
  for (const Case& c : cases) {
    const auto request = readProxyRequest(c.head);
    ASSERT_EQ(request.has_value(), c.served) << c.head;
    if (!request) continue;
    EXPECT_EQ(request->tunnel, c.tunnel) << c.head;
    EXPECT_EQ(request->host, c.host) << c.head;
    EXPECT_EQ(request->port, c.port) << c.head;
  }
  // Plain http goes on in origin form, one request per connection, without the proxy's own headers.
  const auto plain = readProxyRequest(
      "GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
      "Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nRange: bytes=0-\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->head, "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n");
}

TEST(ForwardProxy, RefusesBeforeConnectingAndPassesWhatIsAllowed) {
  CountingListener privateOne("127.0.0.2");
  Origin origin;
  ForwardProxy proxy(privateTwo());

  // Refused: an address judged private, by a tunnel or a plain request.
  for (const std::string& head :
       {"CONNECT " + privateOne.authority() + " HTTP/1.1\r\nHost: " + privateOne.authority() + "\r\n\r\n",
        "GET " + privateOne.url("/secret") + " HTTP/1.1\r\nHost: " + privateOne.authority() + "\r\n\r\n"}) {
    const auto opened = proxy.openRoute();
    ASSERT_TRUE(opened.ok());
    const auto& route = *opened;
    const std::string reply = exchange(route->url(), head);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
    // The caller learns only that the destination is not allowed.
    EXPECT_EQ(reply.find("127.0.0.2"), std::string::npos) << reply;
    EXPECT_TRUE(route->refusedDestination());
  }
  EXPECT_EQ(privateOne.accepted(), 0);

  // Allowed: a plain request reaches the origin in origin form, asking to close.
  {
    const auto opened = proxy.openRoute();
    ASSERT_TRUE(opened.ok());
    const auto& route = *opened;
    const std::string reply = exchange(route->url(), "GET " + origin.url("/echo?x=1") +
                                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: "
                                                         "Basic eDp5\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("/echo?x=1|close|"), std::string::npos) << reply;
    EXPECT_FALSE(route->refusedDestination());
  }
  // Allowed: a tunnel carries whatever is sent through it.
  {
    const auto opened = proxy.openRoute();
    ASSERT_TRUE(opened.ok());
    const auto& route = *opened;
    const std::string reply =
        exchange(route->url(), "CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                                   " HTTP/1.1\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("/echo|close|"), std::string::npos) << reply;
  }
}

TEST(ForwardProxy, JudgesTheAddressesANameResolvesTo) {
  // The standalone service's rule: no loopback at all. "localhost" is a name,
  // so only its resolved address shows where it leads.
  CountingListener local("127.0.0.1");
  ForwardProxy proxy(ProxySettings{[](const sockaddr& address, socklen_t length) {
    return service::fetch::destinationAllowed(address, length, DestinationRules{});
  }});
  for (const std::string& target : {"localhost:" + std::to_string(local.port()), local.authority()}) {
    for (const bool tunnel : {true, false}) {
      const auto opened = proxy.openRoute();
      ASSERT_TRUE(opened.ok());
      const auto& route = *opened;
      const std::string head = tunnel ? "CONNECT " + target + " HTTP/1.1\r\n\r\n"
                                      : "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
      EXPECT_TRUE(exchange(route->url(), head).starts_with("HTTP/1.1 403")) << head;
      EXPECT_TRUE(route->refusedDestination()) << head;
    }
  }
  EXPECT_EQ(local.accepted(), 0);
}

std::string ytdlp() { return std::string(util::trimmed(runCommand("command -v yt-dlp"))); }

TEST(ProxiedParse, LinksToRefusedAddressesEndWithAReadableReasonAndNothingConnects) {
  CountingListener privateOne("127.0.0.2");
  Origin origin;
  FixtureSite site;
  ForwardProxy proxy(privateTwo());
  const service::parse::LinkSigner signer("proxy test key");
  service::parse::ParseSettings settings{ytdlp(), "http://svc.test"};
  settings.ffmpegPath = systemFfmpeg();
  settings.openRoute = [&proxy] { return proxy.openRoute(); };
  const service::parse::ParseOperation operation(settings, signer);

  for (const std::string& link : {privateOne.url("/clip.mp4"), origin.url("/to?where=" + privateOne.url("/clip.mp4"))}) {
    for (const auto& [lang, text] : {std::pair{"en", "This link leads to an address the service may not reach."},
                                     std::pair{"cn", "该链接指向本服务不能访问的地址。"}}) {
      const auto answer = parseAnswer(operation.parse(link), lang);
      EXPECT_NE(answer.state, 0) << link;
      EXPECT_EQ(answer.message, text) << link;
    }
  }
  EXPECT_EQ(privateOne.accepted(), 0);
  // What is allowed is read through the proxy as before.
  const auto answer = parseAnswer(operation.parse(site.url("clip.mp4")), "en");
  EXPECT_EQ(answer.state, 0) << answer.message.dump();
}

class ProxiedMerge : public ::testing::Test {
 protected:
  struct Ended {
    std::string method;
    std::string reason;
  };

  // Runs one merge of `video` (and `audio`) through a proxy judging by
  // `rules`; the one final frame it sends.
  Ended merge(const std::string& video, const std::string& audio, DestinationRules rules) {
    ForwardProxy proxy(ProxySettings{[rules](const sockaddr& address, socklen_t length) {
      return service::fetch::destinationAllowed(address, length, rules);
    }});
    return merge(video, audio, [&proxy] { return proxy.openRoute(); }, systemFfmpeg());
  }

  // The same with the routes `openRoute` gives and this FFmpeg.
  Ended merge(const std::string& video, const std::string& audio, service::proxy::RouteOpener openRoute,
              const std::string& ffmpegPath) {
    service::merge::MergeSettings settings;
    settings.ffmpegPath = ffmpegPath;
    settings.filesBase = "http://svc.test/files";
    settings.workers = 1;
    settings.openRoute = std::move(openRoute);
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<nlohmann::json> finals;
    service::merge::MergeCallbacks callbacks;
    callbacks.publish = [&](service::CustomerId, const std::string& frame) {
      const auto json = nlohmann::json::parse(frame);
      if (json["method"] == "PREPARE_DOWNLOAD_PROGRESS") return;
      std::lock_guard lock(mutex);
      finals.push_back(json);
      ended.notify_all();
    };
    {
      service::merge::MergeService merges(settings, signer, files, *store, callbacks);
      // Signed as a parse signs it: for this customer, for an hour.
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch()).count();
      const std::string link =
          service::parse::mergeLinkText("http://svc.test", {video, audio, ""}, signer.scoped({7, now + 3600}));
      EXPECT_EQ(mergeAnswer(merges.request({7, std::to_string(++job), "240p", link.substr(link.rfind("params=") + 7)}), "en"), "SUCCESS");
      std::unique_lock lock(mutex);
      ended.wait_for(lock, 3min, [&] { return !finals.empty(); });
    }
    EXPECT_EQ(finals.size(), 1u);
    if (finals.empty()) return {};
    const auto& frame = finals.front();
    return {frame["method"].get<std::string>(), frame.dump()};
  }

  FixtureSite site;
  testing::TempDir dir;
  service::parse::LinkSigner signer{"proxy merge key"};
  service::merge::FinishedFiles files{service::merge::FinishedFilesSettings{dir / "files", std::chrono::hours(24), 0}};
  testing::TestDatabase database;
  std::unique_ptr<service::store::Store> store = service::store::openStore(database.url());
  int job = 100200300;
};

TEST_F(ProxiedMerge, StreamsOnRefusedAddressesEndWithOneErrorAndNothingConnects) {
  CountingListener privateOne("127.0.0.2");
  Origin origin;
  const DestinationRules rules{true, {"127.0.0.2"}};
  const std::string refused = "lead to an address the service may not reach";
  struct Case {
    std::string what, video, audio;
  };
  const std::vector<Case> cases = {
      {"the address itself", privateOne.url("/v.mp4"), ""},
      {"the audio's address", site.url("dash/ffmpeg-stream0.mp4"), privateOne.url("/a.mp4")},
      {"a redirect", origin.url("/to?where=" + privateOne.url("/v.mp4")), ""},
      {"a playlist's segments", origin.url("/list.m3u8?segments=" + privateOne.url("/seg")), ""},
  };
  for (const Case& c : cases) {
    const Ended end = merge(c.video, c.audio, rules);
    EXPECT_EQ(end.method, "PREPARE_DOWNLOAD_ERROR") << c.what;
    EXPECT_NE(end.reason.find(refused), std::string::npos) << c.what << ": " << end.reason;
    EXPECT_EQ(end.reason.find("127.0.0.2"), std::string::npos) << c.what << ": " << end.reason;
  }
  EXPECT_EQ(privateOne.accepted(), 0);

  // Split streams on allowed addresses still join through the proxy, playlists included.
  EXPECT_EQ(merge(site.url("dash/ffmpeg-stream0.mp4"), site.url("dash/ffmpeg-stream2.mp4"), rules).method,
            "PREPARE_DOWNLOAD_SUCCESS");
  EXPECT_EQ(merge(site.url("hls/v1/index.m3u8"), "", rules).method, "PREPARE_DOWNLOAD_SUCCESS");
}

// With no way out (the proxy stopped, or a route of its own could not
// listen), no tool starts: the parse is refused and the merge ends in one
// error frame, each with a readable reason, and the stand-ins for yt-dlp and
// FFmpeg, which leave a mark when run, never ran. With a route they do run.
TEST_F(ProxiedMerge, NoToolRunsWithoutAWayOut) {
  const fs::path mark = dir / "ran";
  const std::string tool = (dir / "tool").string();
  mediatest::writeFile(tool, "#!/bin/sh\necho \"$0\" >> " + mark.string() + "\nexit 1\n", 0755);
  // Whatever the reason there is no way out, the parse says it cannot reach other sites.
  const service::proxy::RouteOpener none = []() -> service::Result<std::unique_ptr<service::proxy::Route>> {
    return service::refuse(service::texts::busy);
  };

  service::parse::ParseSettings settings{tool, "http://svc.test"};
  settings.ffmpegPath = tool;
  settings.openRoute = none;
  const service::parse::ParseOperation parse(settings, signer);
  for (const auto& [lang, text] :
       {std::pair{"en", "The service cannot reach other sites right now; please try again later."},
        std::pair{"cn", "服务暂时无法访问外部网站，请稍后再试。"}}) {
    const auto answer = parseAnswer(parse.parse(site.url("clip.mp4")), lang);
    EXPECT_NE(answer.state, 0);
    EXPECT_EQ(answer.message, text);
  }
  const Ended end = merge(site.url("dash/ffmpeg-stream0.mp4"), site.url("dash/ffmpeg-stream2.mp4"), none, tool);
  EXPECT_EQ(end.method, "PREPARE_DOWNLOAD_ERROR");
  EXPECT_NE(end.reason.find("The service cannot reach the video's source right now."), std::string::npos)
      << end.reason;
  EXPECT_FALSE(fs::exists(mark));

  // The stand-in leaves its mark when a route lets it start.
  ForwardProxy proxy(privateTwo());
  settings.openRoute = [&proxy] { return proxy.openRoute(); };
  EXPECT_NE(parseAnswer(service::parse::ParseOperation(settings, signer).parse(site.url("clip.mp4")), "en").state, 0);
  EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
}  // namespace kelvo::servicetest
