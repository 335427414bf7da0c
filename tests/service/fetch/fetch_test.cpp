// Subtitle and cover fetching against real HTTP servers on 127.0.0.1, and the
// refusal of every destination outside the public internet before any
// connection is made.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstring>
#include <map>
#include <condition_variable>
#include <mutex>

#include "process/process.h"
#include "service/fetch/address_parameter.h"
#include "service/fetch/destination_policy.h"
#include "service/fetch/fetcher.h"
#include "service/fetch/image_type.h"
#include "service/fetch/subtitle_text.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace kelvo::service::fetch {
namespace {

using kelvo::testing::LocalServer;
using kelvo::testing::TempDir;

// Served at /sub.vtt, at the end of a /hop chain and by /stall. A reply equal to this text proves
// that WebVTT went through byte for byte.
const std::string kVtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n";
// SubRip writes hours and a decimal comma, and the second cue is not ASCII, so converting it tests
// both the rewriting of the times and the handling of UTF-8.
const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,500\nHello <i>there</i>\n\n2\n00:00:03,000 --> 00:00:04,000\n第二行\n";

// Runs FFmpeg to make a small real image in `dir`; returns its bytes.
std::string makeImage(const TempDir& dir, const std::string& name) {
  // FFmpeg picks the image format from the extension of `name`, so "cover.jpg" gives JPEG bytes
  // and "cover.gif" gives GIF bytes.
  process::Command command;
  command.program = "ffmpeg";
  command.args = {"-nostdin", "-loglevel", "error", "-f",   "lavfi", "-i", "color=c=red:s=16x16",
                  "-frames:v", "1",       "-y",       (dir / name).string()};
  command.searchPath = true;
  command.output = process::OutputMode::discard;
  process::StartError error{process::StartStage::spawn, ""};
  const auto child = process::ChildProcess::start(command, error);
  // wait() has to come before the read below, or the file could be missing or half written. A
  // failure is recorded without leaving the function, so the caller still gets whatever dir.read
  // returns.
  if (!child || !child->wait().success()) ADD_FAILURE() << "cannot make " << name << " with ffmpeg";
  return dir.read(name);
}

// A server with a fixed set of routes that counts the requests it is sent.
class Origin {
 public:
  Origin() {
    auto& routes = server_.routes();
    // Runs ahead of routing, so requests for unknown paths are counted too. Returning Unhandled
    // lets httplib go on to the matching route; Handled would end the request here.
    routes.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    routes.Get("/sub.vtt", [](const httplib::Request&, httplib::Response& res) { res.set_content(kVtt, "text/vtt"); });
    routes.Get("/sub.srt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kSrt, "application/x-subrip");
    });
    routes.Get("/junk.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>not a subtitle</body></html>", "text/html");
    });
    routes.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Answers with exactly the number of bytes asked for, with a declared length. The header line
    // takes 7 of them, so /bytes/5000 is 7 + 4993 bytes. The number must be at least 7, since the
    // subtraction is unsigned.
    routes.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("WEBVTT\n" + std::string(std::stoul(req.matches[1]) - 7, 'x'), "text/vtt");
    });
    routes.Get(R"(/stream/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoul(req.matches[1]);
      // Chunked encoding sends no Content-Length, so the receiver learns the size only by
      // counting. httplib calls the provider again with the offset reached so far, until done() is
      // called.
      res.set_chunked_content_provider("text/vtt", [total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        // The first piece is the 7-byte header and later ones are at most 1000 bytes. For
        // /stream/4000 the offsets run 0, 7, 1007, 2007, 3007, and the last piece is cut to 993 so
        // that the total is exactly 4000.
        const std::string piece = offset == 0 ? std::string("WEBVTT\n") : std::string(std::min<std::size_t>(1000, total - offset), 'y');
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    // Each hop redirects to the next lower number and 0 answers with the subtitle, so /hop/N costs
    // exactly N redirects: /hop/3 goes to 2, 1 and 0.
    routes.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content(kVtt, "text/vtt");
      } else {
        res.set_redirect(url("/hop/" + std::to_string(left - 1)));
      }
    });
    // Redirects to whatever the `to` parameter holds, which lets a test choose the target. The
    // caller has to percent-encode it, or an `&` in the target would cut it short.
    routes.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
    // Holds the request open until the destructor sets release_, so a client gets no answer while
    // the Origin lives and has to run into its own timeout.
    routes.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wake-ups, and it lets a request that arrives after
      // the release pass without waiting.
      released_.wait(lock, [this] { return release_; });
      res.set_content(kVtt, "text/vtt");
    });
    routes.Get(R"(/image/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test adds images from its own, so both
      // sides take mutex_. A name that was not added yields an empty body, because operator[]
      // inserts an empty string.
      const std::lock_guard lock(mutex_);
      res.set_content(images_[req.matches[1]], "application/octet-stream");  // typed by its bytes, not by this
    });
    // The server starts after the last route is registered, so no request can be routed while the
    // table is still being filled.
    server_.start();
  }
  ~Origin() {
    {
      const std::lock_guard lock(mutex_);
      // Set under the mutex so that a /stall handler cannot test the flag, miss the notification
      // and then sleep on. Without the release such a handler would wait forever.
      release_ = true;
    }
    released_.notify_all();
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  int requests() const { return requests_; }
  void addImage(const std::string& name, std::string bytes) {
    const std::lock_guard lock(mutex_);
    images_[name] = std::move(bytes);
  }

 private:
  LocalServer server_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::map<std::string, std::string> images_;
};

// Loopback has to be allowed for a test to reach its Origin at all; passing false puts that same
// server among the refused destinations. The timeouts are generous, and a test that wants a
// timeout lowers totalTimeoutSeconds itself.
FetchOptions localOptions(bool allowLoopback) {
  FetchOptions options;
  options.destinations.allowLoopback = allowLoopback;
  options.connectTimeoutSeconds = 5;
  options.totalTimeoutSeconds = 60;
  return options;
}

TEST(Fetcher, WebVttIsPassedOnAsItIs) {
  Origin origin;
  const FetchReply reply = Fetcher(localOptions(true)).subtitle(origin.url("/sub.vtt"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.contentType, "text/vtt; charset=utf-8");
  EXPECT_EQ(reply.body, kVtt);
}

TEST(Fetcher, SubRipIsConvertedToWebVtt) {
  Origin origin;
  const FetchReply reply = Fetcher(localOptions(true)).subtitle(origin.url("/sub.srt"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.contentType, "text/vtt; charset=utf-8");
  EXPECT_TRUE(isWebVtt(reply.body)) << reply.body;
  // The expected text has the decimal point in place of the comma and an end time without the hour
  // field: 00:00:02,500 becomes 00:02.500. The <i> tag must survive, since WebVTT knows it too.
  EXPECT_NE(reply.body.find("00:01.000 --> 00:02.500\nHello <i>there</i>"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("00:03.000 --> 00:04.000\n第二行"), std::string::npos) << reply.body;
}

TEST(Fetcher, TextThatIsNoSubtitleIsAClearFailure) {
  Origin origin;
  TempDir work;
  FetchOptions options = localOptions(true);
  // A directory of the test's own, so that the check below sees just what this one conversion left
  // there.
  options.workDirectory = work.path();
  const FetchReply reply = Fetcher(options).subtitle(origin.url("/junk.txt"));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
  EXPECT_NE(reply.body.find("cannot convert the subtitle"), std::string::npos) << reply.body;
  // The conversion has failed by now, so this checks that its temporary files are removed on the
  // error path.
  EXPECT_TRUE(std::filesystem::is_empty(work.path())) << "the conversion left files behind";
}

TEST(Fetcher, CoversAreTypedByTheirOwnBytes) {
  Origin origin;
  TempDir dir;
  const struct {
    std::string name;
    std::string type;
  } cases[] = {{"cover.png", "image/png"}, {"cover.jpg", "image/jpeg"}, {"cover.gif", "image/gif"}};
  // The route labels each image application/octet-stream, so the right type in the reply can come
  // only from the bytes. The body must also come back unchanged.
  for (const auto& c : cases) {
    const std::string bytes = makeImage(dir, c.name);
    origin.addImage(c.name, bytes);
    const FetchReply reply = Fetcher(localOptions(true)).cover(origin.url("/image/" + c.name));
    EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.contentType, c.type) << c.name;
    EXPECT_EQ(reply.body, bytes) << c.name;
  }
  // SVG is an image format but also XML that can carry script. It is refused with 502, and the
  // reply is plain text, so a browser has no markup to run.
  origin.addImage("page.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)");
  const FetchReply notImage = Fetcher(localOptions(true)).cover(origin.url("/image/page.svg"));
  EXPECT_EQ(notImage.status, 502);
  EXPECT_EQ(notImage.contentType, "text/plain; charset=utf-8");
}

TEST(Fetcher, LoopbackPrivateLinkLocalAndMulticastAreRefusedBeforeConnecting) {
  Origin origin;
  // The loopback forms use the port of a server that is really listening. A missed refusal would
  // therefore show up as a counted request and not just as a failed connection.
  const std::string port = std::to_string(origin.port());
  const std::string destinations[] = {
      "http://127.0.0.1:" + port + "/sub.vtt",
      "http://127.8.9.10:" + port + "/sub.vtt",
      "http://localhost:" + port + "/sub.vtt",  // a name that resolves to loopback
      "http://[::1]:" + port + "/sub.vtt",
      "http://[::ffff:127.0.0.1]:" + port + "/sub.vtt",
      "http://0.0.0.0:" + port + "/sub.vtt",
      "http://10.0.0.1/sub.vtt",
      "http://172.16.5.4/sub.vtt",
      "http://192.168.1.1/sub.vtt",
      "http://169.254.169.254/latest/meta-data/",
      "http://[::ffff:10.0.0.1]/sub.vtt",
      "http://[::ffff:169.254.169.254]/",
      "http://[fd00::1]/sub.vtt",
      "http://224.0.0.1/sub.vtt",
      "http://[ff02::1]/sub.vtt",
      "https://10.0.0.1/sub.vtt",
  };
  const Fetcher fetcher(localOptions(false));
  for (const auto& url : destinations) {
    // Both entry points are tried with each address, so the destination check has to hold for
    // subtitles and covers alike.
    for (const FetchReply& reply : {fetcher.subtitle(url), fetcher.cover(url)}) {
      EXPECT_EQ(reply.status, 403) << url << ": " << reply.body;
      // Only that it is refused: not which address the name led to.
      EXPECT_TRUE(reply.body.ends_with(": the destination is not allowed")) << url << ": " << reply.body;
      // Neither the address nor its class may appear in the reply, even where the caller wrote the
      // address in the URL. Otherwise a caller could learn from a refusal what an internal name
      // resolves to.
      for (const char* address : {"127.0.0.1", "::1", "0.0.0.0", "10.0.0.1", "169.254", "loopback", "private"}) {
        EXPECT_EQ(reply.body.find(address), std::string::npos) << url << ": " << reply.body;
      }
    }
  }
  EXPECT_EQ(origin.requests(), 0) << "a refused destination was reached";
}

TEST(Fetcher, AddressesTheOperatorRefusesAreRefusedAsPrivateOnesAre) {
  // Loopback allowed but for the origin's 127.0.0.1, which stands for an
  // address of the operator's network: by itself, by name, carried in IPv6.
  Origin origin;
  const std::string port = std::to_string(origin.port());
  FetchOptions options = localOptions(true);
  options.destinations.refusedAddresses = {"127.0.0.1"};
  const Fetcher refusing(options);
  for (const std::string& url : {"http://127.0.0.1:" + port + "/sub.vtt", "http://localhost:" + port + "/sub.vtt",
                                 "http://[::ffff:127.0.0.1]:" + port + "/sub.vtt"}) {
    for (const FetchReply& reply : {refusing.subtitle(url), refusing.cover(url)}) {
      EXPECT_EQ(reply.status, 403) << url << ": " << reply.body;
      EXPECT_TRUE(reply.body.ends_with(": the destination is not allowed")) << url << ": " << reply.body;
    }
  }
  EXPECT_EQ(origin.requests(), 0) << "a refused destination was reached";

  // 127.0.0.2 refused instead: the origin is reached, and its redirect there is not followed.
  options.destinations.refusedAddresses = {"127.0.0.2"};
  const Fetcher fetcher(options);
  EXPECT_EQ(fetcher.subtitle(origin.url("/sub.vtt")).status, 200);
  const std::string elsewhere = "http://127.0.0.2:" + port + "/sub.vtt";
  const FetchReply redirected =
      fetcher.subtitle(origin.url("/redirect?to=" + httplib::detail::encode_query_param(elsewhere)));
  EXPECT_EQ(redirected.status, 403) << redirected.body;
}

TEST(Fetcher, OnlyHttpAndHttpsAddressesAreFetched) {
  Origin origin;
  const std::string port = std::to_string(origin.port());
  const Fetcher fetcher(localOptions(true));
  // The two plain literals are wrapped in std::string because the elements of the braced list need
  // one common type. The last two entries are an address without a scheme and an empty one.
  for (const std::string& url : {"ftp://127.0.0.1:" + port + "/sub.vtt", std::string("file:///etc/passwd"),
                                "gopher://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/",
                                "127.0.0.1:" + port + "/sub.vtt", std::string()}) {
    const FetchReply reply = fetcher.subtitle(url);
    // An unusable address in the request itself is the caller's mistake, hence 400. The same kind
    // of scheme reached through a redirect is reported as 502 instead.
    EXPECT_EQ(reply.status, 400) << url << ": " << reply.body;
  }
  EXPECT_EQ(origin.requests(), 0);
}

TEST(Fetcher, RedirectsAreFollowedThreeTimesAndEachIsChecked) {
  Origin origin;
  const Fetcher fetcher(localOptions(true));
  // Three redirects is the limit and is still allowed; the fourth turns the reply into 502,
  // although /hop/4 would end in a valid subtitle.
  EXPECT_EQ(fetcher.subtitle(origin.url("/hop/3")).status, 200);
  EXPECT_EQ(fetcher.subtitle(origin.url("/hop/4")).status, 502);

  // A target at a forbidden address gives 403, as if it had been asked for directly, while a
  // scheme other than HTTP gives 502. In the fe80 case %25 is the URL spelling of the percent sign
  // before the zone name.
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"http://10.0.0.1/sub.vtt", 403},
      {"http://169.254.169.254/latest/meta-data/", 403},
      {"http://[::ffff:192.168.0.1]/", 403},
      {"http://[fe80::1%25lo]/", 403},
      {"ftp://127.0.0.1/sub.vtt", 502},
      {"file:///etc/passwd", 502},
  };
  for (const auto& c : cases) {
    // The origin itself is allowed, so the first request succeeds and the outcome depends on the
    // check of the redirect target.
    const FetchReply reply = fetcher.subtitle(origin.url("/redirect?to=" + httplib::detail::encode_query_param(c.target)));
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    EXPECT_NE(reply.body, kVtt);
  }
}

TEST(Fetcher, BodiesAreCappedWithAndWithoutADeclaredLength) {
  Origin origin;
  FetchOptions options = localOptions(true);
  options.maxSubtitleBytes = 5000;
  const Fetcher fetcher(options);
  // The cap is inclusive: 5000 bytes pass and 5001 fail. Here the length is declared in the
  // response header.
  EXPECT_EQ(fetcher.subtitle(origin.url("/bytes/5000")).status, 200);
  const FetchReply declared = fetcher.subtitle(origin.url("/bytes/5001"));
  EXPECT_EQ(declared.status, 502);
  EXPECT_NE(declared.body.find("larger than 5000 bytes"), std::string::npos) << declared.body;
  EXPECT_EQ(fetcher.subtitle(origin.url("/stream/4000")).status, 200);
  // Without a declared length the cap has to be applied to the bytes as they arrive. The pieces
  // add up to 7, 1007 and so on, and pass 5000 at 5007, long before the 50000 are sent.
  const FetchReply streamed = fetcher.subtitle(origin.url("/stream/50000"));
  EXPECT_EQ(streamed.status, 502);
  EXPECT_NE(streamed.body.find("larger than 5000 bytes"), std::string::npos) << streamed.body;
  options.maxCoverBytes = 10;
  EXPECT_EQ(Fetcher(options).cover(origin.url("/sub.vtt")).status, 502);
}

TEST(Fetcher, UpstreamErrorsAndSilenceAreReported) {
  Origin origin;
  FetchOptions options = localOptions(true);
  // Short, because /stall does not answer by itself and the test has to sit out this whole
  // timeout.
  options.totalTimeoutSeconds = 1;
  const Fetcher fetcher(options);
  const FetchReply missing = fetcher.subtitle(origin.url("/missing"));
  EXPECT_EQ(missing.status, 502);
  // An upstream error is reported as 502, with the upstream's own status named in the text.
  // Running out of time has its own status, 504.
  EXPECT_NE(missing.body.find("404"), std::string::npos) << missing.body;
  EXPECT_EQ(fetcher.subtitle(origin.url("/stall")).status, 504);
}

// --- the pieces on their own ---

sockaddr_storage parseNumeric(const std::string& text, socklen_t& length) {
  // Zeroed hints leave the family unspecified, so one call parses both IPv4 and IPv6.
  // AI_NUMERICHOST rules out a name lookup, so the test needs no DNS.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  sockaddr_storage storage{};
  length = 0;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) {
    ADD_FAILURE() << "not a numeric address: " << text;
    return storage;
  }
  // Copied out because ai_addr belongs to the list that is freed next. sockaddr_storage is large
  // enough for either family, and `length` tells the caller how much of it is filled.
  std::memcpy(&storage, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return storage;
}

TEST(DestinationPolicy, ClassifiesAddressesOfBothFamilies) {
  const struct {
    std::string address;
    AddressClass kind;
  } cases[] = {
      {"8.8.8.8", AddressClass::publicUnicast},
      {"1.1.1.1", AddressClass::publicUnicast},
      {"127.0.0.1", AddressClass::loopback},
      {"127.255.255.254", AddressClass::loopback},
      {"0.0.0.0", AddressClass::reserved},
      {"10.0.0.1", AddressClass::privateNetwork},
      {"100.64.0.1", AddressClass::privateNetwork},
      {"100.128.0.1", AddressClass::publicUnicast},
      {"172.15.255.255", AddressClass::publicUnicast},
      {"172.16.0.1", AddressClass::privateNetwork},
      {"172.31.255.255", AddressClass::privateNetwork},
      {"172.32.0.0", AddressClass::publicUnicast},
      {"192.168.100.1", AddressClass::privateNetwork},
      {"169.254.169.254", AddressClass::linkLocal},
      {"224.0.0.251", AddressClass::multicast},
      {"239.255.255.250", AddressClass::multicast},
      {"255.255.255.255", AddressClass::reserved},
      {"198.18.0.1", AddressClass::reserved},
      {"2606:4700::1111", AddressClass::publicUnicast},
      {"::1", AddressClass::loopback},
      {"::", AddressClass::reserved},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"::ffff:10.1.2.3", AddressClass::privateNetwork},
      {"::ffff:169.254.169.254", AddressClass::linkLocal},
      {"::ffff:8.8.8.8", AddressClass::publicUnicast},
      {"::10.0.0.1", AddressClass::privateNetwork},
      {"64:ff9b::a9fe:a9fe", AddressClass::linkLocal},  // NAT64 of 169.254.169.254
      {"64:ff9b::808:808", AddressClass::publicUnicast},
      {"2002:0a00:0001::1", AddressClass::privateNetwork},  // 6to4 of 10.0.0.1
      {"fc00::1", AddressClass::privateNetwork},
      {"fd12:3456::1", AddressClass::privateNetwork},
      {"fe80::1", AddressClass::linkLocal},
      {"febf::1", AddressClass::linkLocal},
      {"fec0::1", AddressClass::privateNetwork},
      {"ff02::1", AddressClass::multicast},
      {"2001:db8::1", AddressClass::reserved},
      {"2001:0::1", AddressClass::reserved},  // Teredo
  };
  for (const auto& c : cases) {
    socklen_t length = 0;
    const sockaddr_storage storage = parseNumeric(c.address, length);
    const auto& address = reinterpret_cast<const sockaddr&>(storage);
    EXPECT_EQ(classifyAddress(address, length), c.kind) << c.address;
    const bool allowed = c.kind == AddressClass::publicUnicast;
    EXPECT_EQ(refusalFor(address, length, false).empty(), allowed) << c.address;
    EXPECT_EQ(refusalFor(address, length, true).empty(), allowed || c.kind == AddressClass::loopback) << c.address;
  }
  socklen_t length = 0;
  const sockaddr_storage storage = parseNumeric("169.254.169.254", length);
  // This text names the address and its class. It is the detailed reason, which the 403 reply of
  // the fetcher must not repeat.
  EXPECT_EQ(refusalFor(reinterpret_cast<const sockaddr&>(storage), length, true),
            "refused to connect to 169.254.169.254: a link-local address");
}

TEST(AddressParameter, DecodesTheBase64AddressAsThePageWritesIt) {
  const std::string address = "https://example.com/a>b?~~~&t=é";
  const std::string encoded = util::base64Encode(address);
  // The '+' is the character at risk, so the test would prove little without one. The assertion
  // stops it if the address is edited into one that has none.
  ASSERT_NE(encoded.find('+'), std::string::npos) << "pick an address whose base64 has a '+'";
  std::string blanked = encoded;
  // Form decoding turns '+' into a space, so an address whose '+' was not escaped arrives like
  // this and still has to decode.
  for (char& c : blanked) c = c == '+' ? ' ' : c;
  std::string escaped;
  // The fully escaped form, with '+', '/' and '=' as percent sequences, as when the parameter
  // arrives before any URL decoding.
  for (char c : encoded) escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  EXPECT_EQ(decodeAddressParameter(encoded).value_or(""), address);
  EXPECT_EQ(decodeAddressParameter(blanked).value_or(""), address);
  EXPECT_EQ(decodeAddressParameter(escaped).value_or(""), address);
  // The empty string, a broken percent sequence, wrong lengths or padding and characters outside
  // the alphabet all give no value rather than a partial address.
  for (const std::string& bad : std::vector<std::string>{"", "%%%", "abc", "a===", "!!!!"}) EXPECT_FALSE(decodeAddressParameter(bad)) << bad;
}

TEST(SubtitleText, RecognisesWebVtt) {
  EXPECT_TRUE(isWebVtt("WEBVTT"));
  EXPECT_TRUE(isWebVtt("WEBVTT\n\n00:01.000 --> 00:02.000\nx"));
  EXPECT_TRUE(isWebVtt("WEBVTT - with a title\n"));
  // A UTF-8 byte order mark may come before the signature, and the line may end in CRLF. A leading
  // space, tested below, is not accepted.
  EXPECT_TRUE(isWebVtt("\xEF\xBB\xBFWEBVTT\r\n"));
  // The signature has to end at a space or line break or at the end of the text, so a longer word
  // that begins with it does not count.
  EXPECT_FALSE(isWebVtt("WEBVTTX\n"));
  EXPECT_FALSE(isWebVtt(" WEBVTT\n"));
  EXPECT_FALSE(isWebVtt("1\n00:00:01,000 --> 00:00:02,000\nx\n"));
  EXPECT_FALSE(isWebVtt(""));
}

TEST(ImageType, ReadsTheTypeFromTheFirstBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal. Without it a string with embedded zero bytes, as
  // in the WebP case, would end at the first zero.
  EXPECT_EQ(imageTypeOf("\xFF\xD8\xFF\xE0rest"s).value_or(""), "image/jpeg");
  EXPECT_EQ(imageTypeOf("\x89PNG\r\n\x1A\nrest"s).value_or(""), "image/png");
  EXPECT_EQ(imageTypeOf("GIF89a..."s).value_or(""), "image/gif");
  EXPECT_EQ(imageTypeOf("RIFF\x10\0\0\0WEBPVP8 "s).value_or(""), "image/webp");
  // The literal is split because a hex escape takes in as many hex digits as follow: written
  // together, the 'f' of ftyp would become part of \x1C.
  EXPECT_EQ(imageTypeOf("\0\0\0\x1C" "ftypavif"s).value_or(""), "image/avif");
  EXPECT_EQ(imageTypeOf("BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s).value_or(""), "image/bmp");
  EXPECT_FALSE(imageTypeOf("<svg></svg>"));
  // WAV audio shares the RIFF container with WebP, so the first four bytes are not enough and the
  // form type at offset 8 has to be read as well.
  EXPECT_FALSE(imageTypeOf("RIFF\x10\0\0\0WAVEfmt "s));
  EXPECT_FALSE(imageTypeOf(""));
}

}  // namespace
}  // namespace kelvo::service::fetch
