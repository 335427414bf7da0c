/*
 * Runs the HTTP client against small servers on the loopback address and checks what reaches the
 * caller: heads, body pieces and the final result. Most tests go through fetch, which records
 * everything that get hands to its two handlers. A handler returns an empty text to go on, and any
 * other text ends the transfer and becomes its error. Routes are registered before the server
 * starts, and what they share with the test is captured by reference. The tests of stalls and
 * stops hold a reply open on the server, so they must release it before the server goes away.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/local_server.h"
#include "support/temp_dir.h"
#include "util/fd.h"

namespace kelvo::net {
namespace {

using testing::LocalServer;

// A port that was free a moment ago and has no listener now.
int unusedPort() {
  // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one.
  // The socket never listens and is closed on return, so a connection to that port is refused. A
  // failure gives 0.
  const util::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) return 0;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// What one transfer delivered. Heads are kept as a list so that a second report would show, and
// `pieceSizes` has one entry for each call of the body handler.
struct Recorded {
  std::vector<ResponseHead> heads;
  std::vector<std::size_t> pieceSizes;
  std::string body;
  GetResult result;
};

Recorded fetch(const std::string& url, const GetOptions& options = {}) {
  Recorded r;
  // Both handlers return an empty text, so fetch itself never cuts a transfer short; an error in
  // the result comes from the client or from `options`.
  r.result = get(
      url, options,
      [&r](const ResponseHead& head) {
        r.heads.push_back(head);
        return std::string();
      },
      [&r](std::string_view chunk) {
        r.pieceSizes.push_back(chunk.size());
        r.body.append(chunk);
        return std::string();
      });
  return r;
}

TEST(HttpClient, ReportsStatusAndDeclaredLengthOnceWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {{200, "hello"}, {404, "404 Not Found"}, {500, "broken"}, {200, ""}};
  LocalServer server;
  std::size_t next = 0;
  // The handler reads `next` when a request arrives, so the same route answers with each case in
  // turn. The loop moves on only after fetch has returned.
  server.routes().Get("/reply", [&](const httplib::Request&, httplib::Response& res) {
    res.status = cases[next].status;
    res.set_content(cases[next].body, "text/plain");
  });
  server.start();
  for (; next < cases.size(); ++next) {
    const Case& c = cases[next];
    SCOPED_TRACE(std::to_string(c.status) + " '" + c.body + "'");
    const Recorded r = fetch(server.url("/reply"));
    // `ok` says that the transfer was completed, not that the status was a good one: 404 and 500
    // are ok too.
    EXPECT_TRUE(r.result.ok) << r.result.error;
    EXPECT_EQ(r.result.status, c.status);
    ASSERT_EQ(r.heads.size(), 1u);
    EXPECT_EQ(r.heads[0].status, c.status);
    // The empty body of the last case still gives one head, with a length of 0 and not the -1 of
    // an undeclared length.
    EXPECT_EQ(r.heads[0].contentLength, static_cast<std::int64_t>(c.body.size()));
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(HttpClient, RedirectLimitAndDeclaredContentType) {
  LocalServer server;
  server.routes().Get("/first", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/second"); });
  server.routes().Get("/second", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/vtt; charset=utf-8");
  });
  server.start();
  GetOptions unfollowed;
  // With a limit of 0 the redirect is not an error: the 302 reply itself is the result.
  unfollowed.maxRedirects = 0;
  const Recorded asIs = fetch(server.url("/first"), unfollowed);
  EXPECT_TRUE(asIs.result.ok) << asIs.result.error;
  EXPECT_EQ(asIs.result.status, 302);
  GetOptions oneHop;
  // Just enough for the single step from /first to /second.
  oneHop.maxRedirects = 1;
  const Recorded followed = fetch(server.url("/first"), oneHop);
  ASSERT_EQ(followed.heads.size(), 1u);
  EXPECT_EQ(followed.heads[0].contentType, "text/vtt; charset=utf-8");
  EXPECT_EQ(followed.body, "arrived");
}

TEST(HttpClient, DestinationCheckSeesTheAddressBeforeAnyConnection) {
  LocalServer server;
  int requests = 0;
  server.routes().Get("/x", [&requests](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("x", "text/plain");
  });
  server.start();
  std::vector<int> families;
  GetOptions options;
  // Called with the resolved address. The text it returns refuses the destination and comes back
  // unchanged as the transfer's error.
  options.checkDestination = [&families](const sockaddr& address, socklen_t) {
    families.push_back(address.sa_family);
    return std::string("not this one");
  };
  const Recorded refused = fetch(server.url("/x"), options);
  EXPECT_FALSE(refused.result.ok);
  EXPECT_EQ(refused.result.error, "not this one");
  EXPECT_EQ(families, std::vector<int>{AF_INET});
  // The server never saw the request, so the refusal came before anything was sent.
  EXPECT_EQ(requests, 0);
  // The counterpart: the same URL with a check that agrees gets through, so the 0 above was the
  // check's doing.
  options.checkDestination = [](const sockaddr&, socklen_t) { return std::string(); };
  EXPECT_EQ(fetch(server.url("/x"), options).body, "x");
  EXPECT_EQ(requests, 1);
}

TEST(HttpClient, ChunkedReplyHasNoDeclaredLength) {
  LocalServer server;
  server.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    // A chunked reply carries no Content-Length header. The two writes of 3 and 4 bytes must
    // arrive as seven bytes of body without the chunk framing.
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.write("defg", 4);
      sink.done();
      return true;
    });
  });
  server.start();
  const Recorded r = fetch(server.url("/chunked"));
  EXPECT_TRUE(r.result.ok) << r.result.error;
  ASSERT_EQ(r.heads.size(), 1u);
  // -1 stands for "not declared" and keeps such a reply apart from an empty body, which declares
  // 0.
  EXPECT_EQ(r.heads[0].contentLength, -1);
  EXPECT_EQ(r.body, "abcdefg");
}

TEST(HttpClient, FollowsRedirectsAndReportsOnlyTheFinalHead) {
  LocalServer server;
  server.routes().Get("/first", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/second", 301);
    // The redirect has a body of its own, which must not reach the body handler.
    res.set_content("moved away", "text/plain");
  });
  server.routes().Get("/second", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
  server.routes().Get("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("arrived", "text/plain");
  });
  server.start();
  const Recorded r = fetch(server.url("/first"));
  EXPECT_TRUE(r.result.ok) << r.result.error;
  EXPECT_EQ(r.result.status, 200);
  ASSERT_EQ(r.heads.size(), 1u);
  EXPECT_EQ(r.heads[0].status, 200);
  // The length of "arrived"; the 10 bytes of "moved away" would show here if the first reply's
  // head were reported.
  EXPECT_EQ(r.heads[0].contentLength, 7);
  EXPECT_EQ(r.body, "arrived");
}

TEST(HttpClient, OnlyHttpAndHttpsAreFollowedForTheRequestAndItsRedirects) {
  kelvo::testing::TempDir dir;
  dir.write("secret", "local file content");
  LocalServer server;
  std::atomic<int> reached{0};
  server.routes().Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file://" + (dir / "secret").string());
  });
  // Both refused before any connection is made; nothing listens there anyway.
  server.routes().Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:1/x");
  });
  server.routes().Get("/to-gopher", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("gopher://127.0.0.1:1/x");
  });
  server.routes().Get("/reached", [&](const httplib::Request&, httplib::Response& res) {
    ++reached;
    res.set_content("fine", "text/plain");
  });
  server.start();
  // The first three have a refused scheme in the request itself. The last three start as plain
  // http, and only the redirect they are answered with leads to a refused scheme.
  const std::vector<std::string> refused = {
      "file://" + (dir / "secret").string(), "dict://127.0.0.1:1/x", "gopher://127.0.0.1:1/x",
      server.url("/to-file"), server.url("/to-ftp"), server.url("/to-gopher")};
  for (const auto& url : refused) {
    const Recorded r = fetch(url);
    EXPECT_FALSE(r.result.ok) << url;
    EXPECT_EQ(r.body.find("local file content"), std::string::npos) << url;
    EXPECT_FALSE(r.result.error.empty()) << url;
  }
  // Shows that the server answers and http still works, so the refusals above are not just a
  // server out of reach.
  const Recorded fine = fetch(server.url("/reached"));
  EXPECT_TRUE(fine.result.ok) << fine.result.error;
  EXPECT_EQ(fine.body, "fine");
}

TEST(HttpClient, WholeReadsHandOverTheBodyWholeAlsoWhenItBreaksOff) {
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 % 251);
  LocalServer server;
  server.routes().Get("/whole", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.routes().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    // The reply declares 300000 bytes and sends 100000. The next call comes with an offset above 0
    // and returns false, which breaks the connection off before the declared end.
    res.set_content_provider(payload.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               return sink.write(payload.data(), 100000);
                             });
  });
  server.start();
  GetOptions options;
  options.wholeReads = true;
  const Recorded whole = fetch(server.url("/whole"), options);
  EXPECT_TRUE(whole.result.ok) << whole.result.error;
  EXPECT_EQ(whole.body, payload);
  for (const std::size_t size : whole.pieceSizes) {
    // An empty piece must not be handed over.
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, 32768u);
  }
  const Recorded cut = fetch(server.url("/cut"), options);
  EXPECT_FALSE(cut.result.ok);
  // 100000 is no multiple of the piece limit: three pieces of 32768 bytes make 98304, and the 1696
  // bytes left over must not be lost when the connection breaks.
  EXPECT_EQ(cut.body, payload.substr(0, 100000)) << "what arrived before the break is handed over";
}

TEST(HttpClient, LargeBodyArrivesWholeInPiecesOfAtMost32KiB) {
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
  LocalServer server;
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.start();
  const Recorded r = fetch(server.url("/big"));
  EXPECT_TRUE(r.result.ok) << r.result.error;
  // `at` throws when no head was recorded, which fails the test instead of reading past an empty
  // list.
  EXPECT_EQ(r.heads.at(0).contentLength, 300000);
  EXPECT_EQ(r.body, payload);
  // 300000 bytes need at least ten pieces under this limit. Only the upper bound is checked, as
  // `wholeReads` is not set here.
  for (const std::size_t size : r.pieceSizes) EXPECT_LE(size, 32768u);
}

TEST(HttpClient, HandlerErrorAbortsTheTransferWithThatText) {
  LocalServer server;
  server.routes().Get("/data", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200000, 'x'), "application/octet-stream");
  });
  server.start();

  int pieces = 0;
  // The head handler may be left out by passing nullptr.
  const GetResult byChunk = get(server.url("/data"), {}, nullptr, [&pieces](std::string_view) {
    ++pieces;
    return std::string("disk is full");
  });
  EXPECT_FALSE(byChunk.ok);
  EXPECT_EQ(byChunk.error, "disk is full");
  // The body of 200000 bytes would need at least seven pieces, so a count of 1 shows that the
  // handler is not called again after its error.
  EXPECT_EQ(pieces, 1);

  bool chunkSeen = false;
  const GetResult byHead = get(
      server.url("/data"), {}, [](const ResponseHead&) { return std::string("not wanted"); },
      [&chunkSeen](std::string_view) {
        chunkSeen = true;
        return std::string();
      });
  EXPECT_FALSE(byHead.ok);
  EXPECT_EQ(byHead.error, "not wanted");
  // The head is judged before any of the body is handed over.
  EXPECT_FALSE(chunkSeen);
}

TEST(HttpClient, HeadHandlerCanRefuseAnEmptyBody) {
  LocalServer server;
  server.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  server.start();
  // With an empty body there is no piece during which a refusal could take effect, so the head
  // handler must be asked, and its answer must count, even when no data follows.
  const GetResult result = get(server.url("/empty"), {}, [](const ResponseHead&) { return std::string("refused"); },
                               nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "refused");
}

TEST(HttpClient, StalledTransferEndsWithAnError) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  LocalServer server;
  server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call sends ten of the declared 1000 bytes; the next one, at offset 10, blocks.
      if (offset == 0) return sink.write("0123456789", 10);
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });  // holds the connection open without sending
      return false;
    });
  });
  server.start();

  GetOptions options;
  // The server never ends this reply by itself, so only this limit lets fetch return.
  options.stallSeconds = 1;
  const Recorded r = fetch(server.url("/stall"), options);
  {
    // The handler's thread is still waiting and has to be let go before the server is torn down.
    // Setting the flag under the lock makes sure the waiting thread cannot miss it between its
    // test and its sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  EXPECT_FALSE(r.result.ok);
  EXPECT_FALSE(r.result.error.empty());
  // The bytes from before the stall have reached the body handler although the transfer failed.
  EXPECT_EQ(r.body, "0123456789");
}

// A reply that sends its first ten bytes and then nothing until released
// (released at the latest when it goes out of scope).
class SilentReply {
 public:
  ~SilentReply() { release(); }
  // The provider keeps `this`, so the object must outlive the requests it answers; the tests
  // declare it before their server.
  void answer(httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("0123456789", 10);
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      // Once released, the reply ends short of its declared length instead of sending the rest.
      return false;
    });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// Without its own time limits a silent connection would keep the transfer
// waiting for ever: only the stop can end it.
TEST(HttpClient, AStopEndsATransferOnASilentConnectionAndOneStoppedBeforeNeverConnects) {
  SilentReply silent;
  std::atomic<int> asked{0};
  LocalServer server;
  server.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    silent.answer(res);
  });
  server.start();

  std::stop_source stop;
  GetOptions options;
  options.stop = stop.get_token();
  std::atomic<bool> begun{false};
  std::string body;
  // Waits for the first piece, so that the stop meets a transfer already under way and not one
  // still connecting. The jthread joins itself at the end of the test.
  std::jthread stopper([&] {
    while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  const GetResult result = get(server.url("/silent"), options, nullptr, [&](std::string_view chunk) {
    body.append(chunk);
    begun = true;
    return std::string();
  });
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kStopped);
  EXPECT_EQ(body, "0123456789");

  const Recorded early = fetch(server.url("/silent"), options);  // the same stop, already asked
  EXPECT_FALSE(early.result.ok);
  EXPECT_EQ(early.result.error, kStopped);
  // Still 1 after the second fetch: a stop that was already requested kept it from reaching the
  // server.
  EXPECT_EQ(asked, 1);
  // Released by hand: `server` is declared after `silent` and so destroyed before it, at a time
  // when the handler would still be waiting for the release in the destructor of `silent`.
  silent.release();
}

// A session's requests share one connection, which its later transfers' stops
// still reach: a stop during a silent reply on the kept connection ends at once.
TEST(HttpClientSession, RequestsOneAfterAnotherShareOneConnectionThatAStopStillReaches) {
  std::mutex mutex;
  SilentReply silent;
  std::vector<int> ports;
  LocalServer server;
  server.routes().Get("/part", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      // The client's port tells connections apart: requests over the same connection show the same
      // one. Handlers run on the server's threads, hence the lock.
      ports.push_back(req.remote_port);
    }
    res.set_content("part", "application/octet-stream");
  });
  server.routes().Get("/silent", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      ports.push_back(req.remote_port);
    }
    silent.answer(res);
  });
  server.start();
  // Counts the different ports, and with them the connections used since the list was last
  // cleared.
  const auto portsSeen = [&] {
    std::lock_guard lock(mutex);
    return std::set<int>(ports.begin(), ports.end()).size();
  };

  int checked = 0;
  GetOptions options;
  // Counts how often a destination is checked, which tells a newly made connection from a kept
  // one.
  options.checkDestination = [&checked](const sockaddr&, socklen_t) {
    ++checked;
    return std::string();
  };
  for (int i = 0; i < 5; ++i) fetch(server.url("/part"), options);
  EXPECT_EQ(portsSeen(), 5u) << "each plain request has a connection of its own";

  {
    std::lock_guard lock(mutex);
    ports.clear();
  }
  // The five plain requests ran the check too, so the count starts again for the session.
  checked = 0;
  Session session;
  std::string body;
  const auto append = [&body](std::string_view chunk) {
    body.append(chunk);
    return std::string();
  };
  // cpp-httplib serves at most five requests on a connection: four, then the silent one.
  for (int i = 0; i < 4; ++i) {
    const GetResult result = session.get(server.url("/part"), options, nullptr, append);
    EXPECT_TRUE(result.ok) << result.error;
  }
  EXPECT_EQ(body, "partpartpartpart");
  EXPECT_EQ(portsSeen(), 1u);
  EXPECT_EQ(checked, 1) << "the kept connection was checked when it was made";

  std::stop_source stop;
  // The first four transfers ran without this token, so the stop has to be taken from each
  // transfer's own options and not from those in force when the connection was made.
  options.stop = stop.get_token();
  std::atomic<bool> begun{false};
  std::jthread stopper([&] {
    while (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const GetResult stopped = session.get(server.url("/silent"), options, nullptr, [&](std::string_view) {
    begun = true;
    return std::string();
  });
  EXPECT_EQ(stopped.error, kStopped);
  // No stall limit is set in `options`, and the server stays silent until it is released below, so
  // a quick return can only come from the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The list still holds the ports of the four earlier requests, so a new connection for this one
  // would make the count 2.
  EXPECT_EQ(portsSeen(), 1u) << "the silent reply came over the kept connection";
  silent.release();
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  const int closedPort = unusedPort();
  GetOptions options;
  // Both limits only keep the test short should the connection not be refused at once.
  options.connectTimeoutSeconds = 5;
  options.stallSeconds = 5;
  std::string body;
  const GetResult result = getText("http://127.0.0.1:" + std::to_string(closedPort) + "/", options, body);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  EXPECT_TRUE(body.empty());
}

TEST(HttpClient, SendsRequestHeadersAndServesParallelCalls) {
  LocalServer server;
  server.routes().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The reply joins a header and a query parameter of the same request, so a mix-up between
    // parallel calls would show as two different numbers.
    res.set_content(req.get_header_value("X-Job") + ":" + req.get_param_value("n"), "text/plain");
  });
  server.start();
  std::vector<std::thread> workers;
  // Both vectors have their full size before any thread starts. Each thread writes only its own
  // element, so no lock is needed and no element moves.
  std::vector<std::string> bodies(6);
  std::vector<GetResult> results(6);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them.
    workers.emplace_back([&, i] {
      GetOptions options;
      options.headers = {"X-Job: job" + std::to_string(i)};
      results[i] = getText(server.url("/echo?n=" + std::to_string(i)), options, bodies[i]);
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& worker : workers) worker.join();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_TRUE(results[i].ok) << results[i].error;
    // Worker 3, for example, must get "job3:3".
    EXPECT_EQ(bodies[i], "job" + std::to_string(i) + ":" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kelvo::net
