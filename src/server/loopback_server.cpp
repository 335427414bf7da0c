#include "server/loopback_server.h"

#include <optional>
#include <string_view>

#include "log/log.h"
#include "server/bind_loopback.h"
#include "server/bridge.h"
#include "server/task_per_connection.h"

namespace kelvo::server {
namespace {

void forbid(httplib::Response& res) {
  res.status = 403;
  res.set_content("Forbidden", "text/plain; charset=utf-8");
}

// httplib parses "Range" itself and would rewrite our answers; the media server
// does its own ranges, so httplib's view of them is dropped. The request object
// is owned (non-const) by httplib; only its parsed copy of the header is cleared.
void dropLibraryRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// The media server's links are the base64 of a path followed by ".file"; nothing else is its.
bool isPlayLink(const std::string& path) { return path.ends_with(".file"); }

// The last part of the path has a suffix, as the page's own files do ("app.js", "logo.png").
bool namesFile(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  return last.find('.') != std::string_view::npos;
}

}  // namespace

LoopbackServer::LoopbackServer(MethodTable methods, const assets::AssetSet& assets, std::string pageSettingsScript)
    : methods_(std::move(methods)),
      pageFiles_(assets),
      pageSettingsScript_(std::move(pageSettingsScript)),
      http_(HeadLimits{}, kMaxRequestBody) {
  // Owned and deleted by httplib.
  http_.new_task_queue = [] { return new TaskPerConnection(kOpenConnections); };
  http_.set_keep_alive_max_count(100000);
  http_.set_keep_alive_timeout(30);
  http_.set_tcp_nodelay(true);
  http_.setOwnPage([this](const httplib::Headers& headers) { return guard_->hasSession(headers); });
  // Access is checked once the head is read and before any body is.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return refused(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });

  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { route(req, res); };
  http_.Get(".*", handler);
  http_.Post(".*", handler);
  http_.Put(".*", handler);
  http_.Patch(".*", handler);
  http_.Delete(".*", handler);
  http_.Options(".*", handler);
  // A "Range" header httplib cannot parse is answered 416 before routing; give
  // such requests to our own routing so the media server can answer them itself.
  http_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 416) return httplib::Server::HandlerResponse::Unhandled;
        res = httplib::Response();
        route(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start(int preferredPort) {
  int port = bindLoopback(http_, preferredPort);
  if (port <= 0 && preferredPort != 0) {
    port = bindLoopback(http_, 0);
    if (port <= 0) {
      log::error("Error starting server:no free port on 127.0.0.1");
      return false;
    }
    log::error("Error binding port:" + std::to_string(preferredPort) + " is taken, using " + std::to_string(port));
  }
  if (port <= 0) return false;
  guard_ = std::make_unique<AccessGuard>(port, AccessGuard::makeSecret());
  listener_ = std::thread([this] { http_.listen_after_bind(); });
  return true;
}

void LoopbackServer::stop() {
  if (!listener_.joinable()) return;
  // The listener returns once every connection has ended (see TaskPerConnection);
  // streams would otherwise keep theirs open.
  streams_.closeAll();
  http_.stop();
  listener_.join();
}

bool LoopbackServer::refused(const httplib::Request& req, httplib::Response& res) const {
  const bool bridge = req.path == "/bridge/call" || req.path == "/bridge/events";
  if (!guard_->hostAllowed(req) ||
      (bridge && (!guard_->originAllowed(req) || !guard_->hasSession(req) || !guard_->hasBridgeKey(req)))) {
    forbid(res);
    return true;
  }
  return false;
}

void LoopbackServer::route(const httplib::Request& req, httplib::Response& res) const {
  dropLibraryRanges(req);
  // Also here: a request with a Range httplib cannot read comes by its error handler.
  if (refused(req, res)) return;

  if (req.method == "GET" && guard_->isSessionPath(req.path)) {
    res.set_header("Set-Cookie", guard_->setCookieHeader());
    res.set_redirect("/", 302);
    return;
  }
  // A guessed or stale session address is refused, not shown the page.
  if (req.path.starts_with("/session/")) return forbid(res);
  if (req.method == "GET" && req.path == "/app-settings.js") {
    res.set_header("Cache-Control", "no-store");
    res.set_content(guard_->mayHaveBridgeKey(req) ? pageSettingsScript_ + guard_->bridgeKeyScript() : pageSettingsScript_,
                    "text/javascript; charset=utf-8");
    return;
  }

  const bool isCall = req.path == "/bridge/call";
  const bool isStream = req.path == "/bridge/events";
  if (isCall || isStream) {
    if (isCall && req.method == "POST") return handleBridgeCall(methods_, req, res);
    if (isStream && req.method == "GET") return handleEventStream(res, streams_);
    res.status = 405;
    return;
  }

  if (req.method == "GET") {
    if (const auto file = pageFiles_.lookup(req.path)) {
      if (file->contentType.starts_with("text/html")) res.set_header("Cache-Control", "no-cache");
      // The asset set lives for the whole process, so its bytes are served in place.
      const std::string_view body = file->body;
      res.set_content_provider(body.size(), file->contentType,
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset, length);
                               });
      return;
    }
  }

  if (isPlayLink(req.path)) {
    if (!guard_->hasSession(req)) return forbid(res);
    return fileLoader_.ServeHTTP(req, res);
  }
  answerUnknown(req, res);
}

// An address the person typed or reloaded is the page's to answer: it draws its
// own "not found" screen. A missing file of the page (a name with a suffix) or
// another method gets a plain 404, as a script or a picture would not read the page.
void LoopbackServer::answerUnknown(const httplib::Request& req, httplib::Response& res) const {
  const auto page = req.method == "GET" && !namesFile(req.path) ? pageFiles_.lookup("/") : std::nullopt;
  res.status = 404;
  if (!page) return res.set_content("Not found", "text/plain; charset=utf-8");
  res.set_header("Cache-Control", "no-cache");
  res.set_content(std::string(page->body), page->contentType);
}

}  // namespace kelvo::server
