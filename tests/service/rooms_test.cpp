// The routes beside the API, through real HTTP on the service with its media
// parts plugged in as the program and kelvo-service run it: the merge link,
// finished files with byte ranges, subtitles and covers. The program's own
// service fetches subtitles and covers from its machine; a kelvo-service
// process never does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "service/merge/finished_files.h"
#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/support/fixture_media.h"
#include "service/support/kept_link_key.h"
#include "service/support/service_fixture.h"
#include "service/support/service_instance.h"
#include "support/local_server.h"
#include "util/base64.h"

namespace kelvo::testing {
namespace {


// An address as the page puts it in a query: base64, then URI-encoded.
std::string addressParameter(const std::string& url) { return queryEscaped(util::base64Encode(url)); }

const std::string kVtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n";
// Two numbered cues with a comma before the milliseconds, as SubRip writes them. The second holds
// Chinese, so a conversion that damages UTF-8 shows.
const std::string kSrt = "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n2\n00:00:03,000 --> 00:00:04,000\n第二行\n";

// Subtitles, a cover made with FFmpeg, and things that are neither, on
// 127.0.0.1; it counts every request that reaches it.
class MediaOrigin {
 public:
  MediaOrigin() {
    // One red 16x16 frame, encoded by the ffmpeg found on the PATH. It is read into memory once,
    // so the route and the tests compare the very same bytes.
    mediatest::runCommand("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=red:s=16x16 -frames:v 1 -y " +
               mediatest::quoted((dir_ / "cover.png").string()));
    cover_ = dir_.read("cover.png");
    auto& routes = server_.routes();
    // Runs ahead of route matching, so a request for an unknown path is counted as well. Unhandled
    // lets the request go on to its route.
    routes.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    routes.Get("/sub.vtt", [](const httplib::Request&, httplib::Response& res) { res.set_content(kVtt, "text/vtt"); });
    routes.Get("/sub.srt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kSrt, "application/x-subrip");
    });
    routes.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>neither a subtitle nor a picture</body></html>", "text/html");
    });
    routes.Get("/cover.png", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(cover_, "application/octet-stream");  // typed by its bytes, not by this
    });
    routes.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Started only after every route and the counting handler are in place, so no request can slip
    // past the counter.
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  int requests() const { return requests_; }
  const std::string& cover() const { return cover_; }

 private:
  // The directory and the cover are declared before the server and so are destroyed after it; the
  // cover's handler reads cover_ through this.
  TempDir dir_;
  std::string cover_;
  LocalServer server_;
  // Atomic because the server's threads raise it while the test's thread reads it.
  std::atomic<int> requests_{0};
};

struct FetchCase {
  std::string what;
  std::string target;  // the route and its query
  int status;
  std::string contentType;  // "" when not checked
  std::string body;         // expected whole, or "" when not checked
};

// Sends each case to the service on `port`. The checks are EXPECTs, so one wrong answer does not
// hide the cases after it, and `what` tells which one failed.
void expectAnswers(const std::vector<FetchCase>& cases, int port) {
  for (const auto& c : cases) {
    const Reply reply = getFrom(port, c.target);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (!c.contentType.empty()) {
      EXPECT_EQ(reply.header("Content-Type"), c.contentType) << c.what;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.what;
    }
    // What was fetched (or refused by the fetch) is never read as another type.
    if (c.status != 400) {
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << c.what;
    }
  }
}

TEST(FetchRoutes, TheProgramsOwnServiceFetchesSubtitlesAndCoversFromItsMachine) {
  MediaOrigin origin;
  TempDir dir;
  ServiceFixture fixture([&dir](service::ServiceOptions& o) {
    // The origin listens on this machine, so the 200 rows below depend on this setting; a
    // kelvo-service process answers the same kind of address with 403.
    o.embedded = true;
    o.filesDirectory = (dir / "files").string();
    o.ffmpegPath = servicetest::systemFfmpeg;
  });
  fixture.start();
  const std::string vtt = "/video_parse/download/vtt?url=";
  const std::string dimg = "/dimg?url=";
  const std::string plain = "text/plain; charset=utf-8";
  // The statuses tell the stages apart: 400 when the address cannot be decoded, 502 when the
  // origin's answer is an error or not the expected kind of content. "%40%40%40%40" arrives as
  // "@@@@", which is outside the base64 alphabet, and an empty address is answered the same way.
  // The cover must come back as image/png although the origin calls it application/octet-stream.
  expectAnswers(
      {
          {"a WebVTT subtitle, as it is", vtt + addressParameter(origin.url("/sub.vtt")), 200,
           "text/vtt; charset=utf-8", kVtt},
          {"a SubRip subtitle, as WebVTT", vtt + addressParameter(origin.url("/sub.srt")), 200,
           "text/vtt; charset=utf-8", ""},
          {"a page that is no subtitle", vtt + addressParameter(origin.url("/page.html")), 502, plain, ""},
          {"a missing subtitle", vtt + addressParameter(origin.url("/gone")), 502, plain, ""},
          {"a subtitle address that is not base64", vtt + "%40%40%40%40", 400, plain,
           "The address is not valid base64."},
          {"no subtitle address", vtt, 400, plain, "The address is not valid base64."},
          {"a cover", dimg + addressParameter(origin.url("/cover.png")), 200, "image/png", origin.cover()},
          {"a page that is no picture", dimg + addressParameter(origin.url("/page.html")), 502, plain, ""},
          {"a cover address that is not base64", dimg + "not*base64", 400, plain, "The address is not valid base64."},
          {"no cover address", dimg, 400, plain, "The address is not valid base64."},
      },
      fixture.port());
  // The SubRip cues, rewritten.
  const Reply converted = getFrom(fixture.port(), vtt + addressParameter(origin.url("/sub.srt")));
  // The table left this body unchecked, so its content is examined here.
  EXPECT_TRUE(converted.body.starts_with("WEBVTT")) << converted.body;
  // The comma becomes a dot and the hours go: 00:00:01,000 --> 00:00:02,500 turns into 00:01.000
  // --> 00:02.500. An end time that kept its hours would not match.
  EXPECT_NE(converted.body.find("00:01.000 --> 00:02.500"), std::string::npos) << converted.body;
  EXPECT_NE(converted.body.find("第二行"), std::string::npos) << converted.body;
}

TEST(FetchRoutes, KelvoServiceNeverFetchesFromItsOwnMachine) {
  MediaOrigin origin;
  TempDir dir;
  Instance service("sqlite://" + (dir / "s.db").string(), dir, {"--data-dir", (dir / "data").string()});
  const std::string port = std::to_string(origin.port());
  std::vector<FetchCase> cases;
  for (const char* name : {"127.0.0.1", "localhost", "[::1]", "127.0.0.2"}) {
    const std::string host = name;
    const std::string base = "http://" + host + ":" + port;
    cases.push_back({"subtitle on " + host, "/video_parse/download/vtt?url=" + addressParameter(base + "/sub.vtt"), 403,
                     "text/plain; charset=utf-8", ""});
    cases.push_back({"cover on " + host, "/dimg?url=" + addressParameter(base + "/cover.png"), 403,
                     "text/plain; charset=utf-8", ""});
  }
  // Decoding comes before the judgement of the destination, so a broken address is still a 400
  // here and not a 403.
  cases.push_back({"a subtitle address that is not base64", "/video_parse/download/vtt?url=%40%40", 400, "",
                   "The address is not valid base64."});
  cases.push_back({"a cover address that is not base64", "/dimg?url=not*base64", 400, "",
                   "The address is not valid base64."});
  expectAnswers(cases, service.port());
  // Needed beside the 403s: a service that connected first and refused afterwards would give the
  // same statuses but raise this count.
  EXPECT_EQ(origin.requests(), 0) << "the service reached a server on its own machine";
}

// A finished file on a kelvo-service process, asked for whole and in parts as
// a player asks for it.
TEST(FilesRoute, FinishedFilesAreServedWithByteRanges) {
  TempDir dir;
  const std::string files = (dir / "files").string();
  Instance service("sqlite://" + (dir / "s.db").string(), dir, {"--data-dir", (dir / "data").string(), "--files-dir", files});
  // Published the way a merge publishes its output.
  const service::merge::FinishedFiles folder(service::merge::FinishedFilesSettings{files});
  // The order matters: reserve gives a name and a partial path, the bytes go to the partial path,
  // and only complete makes the file available under its name.
  const auto made = folder.reserve(".mp4");
  const std::string video = mediatest::readFile((servicetest::fixtureRoot() / "clip.mp4").string());
  mediatest::writeFile(made.partialPath.string(), video);
  ASSERT_TRUE(folder.complete(made));
  // Reserved and partly written but never completed, so its name must answer 404 below. It holds
  // the real start of an MP4, which makes leaked bytes recognisable.
  const auto unfinished = folder.reserve(".mp4");
  mediatest::writeFile(unfinished.partialPath.string(), video.substr(0, 100));
  const std::size_t n = video.size();
  const std::string size = std::to_string(n);
  const std::string last = std::to_string(n - 1);

  struct Case {
    std::string range;  // "" sends no Range header
    int status;
    std::string contentRange;  // "" when the answer must have none
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", 200, "", video},
      {"bytes=0-9", 206, "bytes 0-9/" + size, video.substr(0, 10)},
      {"bytes=100-", 206, "bytes 100-" + last + "/" + size, video.substr(100)},
      {"bytes=-16", 206, "bytes " + std::to_string(n - 16) + "-" + last + "/" + size, video.substr(n - 16)},
      {"bytes=5-" + std::to_string(n * 4), 206, "bytes 5-" + last + "/" + size, video.substr(5)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
      {"bytes=0-1,4-5", 200, "", video},  // several ranges: the whole file
      {"items=0-9", 200, "", video},
      {"bytes=nonsense", 200, "", video},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const Reply reply = getFrom(service.port(), "/files/" + made.name, "", headers);
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(reply.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(reply.header("Accept-Ranges"), "bytes") << c.range;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole video.
    EXPECT_TRUE(reply.body == c.body) << c.range << ": " << reply.body.size() << " bytes";
    if (c.status != 416) {
      EXPECT_EQ(reply.header("Content-Type"), "video/mp4") << c.range;
    }
  }

  // In turn: a file not yet completed, a well-formed name that nobody reserved, two encoded ways
  // up to the database, which really lies beside the files directory, and a good name with one
  // character too many.
  for (const std::string& name : {unfinished.name, std::string(32, 'a') + ".mp4", std::string("..%2Fs.db"),
                                  std::string("%2E%2E/s.db"), made.name + "x"}) {
    const Reply reply = getFrom(service.port(), "/files/" + name);
    EXPECT_EQ(reply.status, 404) << name;
    // "ftyp" stands near the start of an MP4, so this catches a 404 that carries the file's bytes
    // all the same.
    EXPECT_TRUE(reply.body.find("ftyp") == std::string::npos) << name;
  }
}

// The merge link, as the page asks for it once it holds a parse result: only a
// signed-in customer's request is taken, and only once the service has its
// FFmpeg (the program writes its tools while its service already answers).
TEST(MergeRoute, TakesASignedInCustomersLinkOnceTheServiceIsReady) {
  servicetest::FixtureSite site;
  TempDir dir;
  // Declared before the fixture so that it outlives the service, whose callback reads it, and
  // atomic because the test flips it while the service runs.
  std::atomic<bool> ready{false};
  ServiceFixture fixture([&](service::ServiceOptions& o) {
    o.dataDirectory = (dir / "data").string();
    o.filesDirectory = (dir / "files").string();
    // An empty path means FFmpeg is not there yet. The service has to ask again on later requests,
    // since the flip below must take effect without a restart.
    o.ffmpegPath = [&ready] { return ready ? servicetest::systemFfmpeg() : std::string(); };
    o.mergeWorkers = 1;
  });
  // Signs with the key the service itself checks against; otherwise even the last case would be
  // turned away as a foreign link.
  const service::parse::LinkSigner signer = keptLinkSigner(fixture.store());
  fixture.start();
  const std::string token = fixture.signUp("13800138000");
  const auto customer = fixture.customerOf(token);
  ASSERT_TRUE(customer.has_value());

  const service::parse::MergeParams streams{site.url("dash/ffmpeg-stream0.mp4"), site.url("dash/ffmpeg-stream2.mp4"), ""};
  // Cuts the public base off the link, leaving the path and query that getFrom needs, and adds
  // what the page adds. The job id and quality are the same for each request, and the store is
  // asked for exactly these below.
  const auto target = [&](const service::parse::LinkSigner& signer, const std::string& lang) {
    const std::string link = service::parse::mergeLinkText(fixture.service().publicBase(), streams, signer);
    return link.substr(link.find("/video_merge?")) + "&mode=WEBSOCKET&jobId=123456789012345678&quality=240p&lang=" + lang;
  };
  // Links as a parse signs them: this customer's, for an hour.
  const service::parse::LinkSigner own = signer.scoped({*customer, fixture.now() + 3600});
  const service::parse::LinkSigner foreign(service::parse::LinkSigner::randomKey());

  struct Case {
    std::string what;
    std::string target;
    std::string token;
    std::string answer;  // the whole body
  };
  // A missing sign-in is answered with a JSON envelope, the other outcomes with plain text, and
  // all of them with HTTP 200, so the body alone tells them apart.
  const std::string signInFirst = R"({"state":10002,"message":"Please sign in."})";
  // An unknown token counts as no sign-in at all. Only the last row gets as far as the FFmpeg
  // check.
  const std::vector<Case> whileStarting = {
      {"no sign-in", target(own, "en"), "", signInFirst},
      {"no sign-in, in Chinese", target(own, "cn"), "", R"({"state":10002,"message":"请先登录。"})"},
      {"a token the service never gave", target(own, "en"), std::string(64, 'f'), signInFirst},
      {"signed in, no FFmpeg yet", target(own, "en"), token,
       "The service is still getting ready. Please try again in a moment."},
  };
  for (const auto& c : whileStarting) {
    const Reply reply = getFrom(fixture.port(), c.target, c.token);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.answer) << c.what;
  }
  // A refused request must leave nothing behind, neither a queued merge nor a job record. The same
  // job id is sent again below and has to be accepted then.
  EXPECT_EQ(fixture.store().countQueuedMerges(), 0);
  EXPECT_FALSE(fixture.store().mergeJob(*customer, "123456789012345678", "240p").has_value());

  ready = true;
  // The foreign link comes from a signed-in customer while FFmpeg is present, so only its
  // signature can be the reason for the refusal.
  const std::vector<Case> onceReady = {
      {"still no sign-in", target(own, "en"), "", signInFirst},
      {"a link another key signed", target(foreign, "en"), token, "This merge link was not made by this service."},
      {"the service's own link", target(own, "en"), token, "SUCCESS"},
  };
  for (const auto& c : onceReady) {
    const Reply reply = getFrom(fixture.port(), c.target, c.token);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.answer) << c.what;
  }
  // SUCCESS means the job was taken and recorded, not that the merge has finished; the test does
  // not wait for its outcome.
  EXPECT_TRUE(fixture.store().mergeJob(*customer, "123456789012345678", "240p").has_value());
}

}  // namespace
}  // namespace kelvo::testing
