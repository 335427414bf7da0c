#pragma once
// The one HTTP server of the process, on 127.0.0.1 only: page files, the page's
// settings, the bridge, the event stream, local media (play links ending in
// ".file") and, for any other address, the page with its own 404 screen.
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "assets/asset_set.h"
#include "server/access_guard.h"
#include "server/file_loader.h"
#include "server/gated_server.h"
#include "server/method_table.h"
#include "server/open_streams.h"
#include "server/page_files.h"

namespace kelvo::server {

// The largest request body: a bridge call is a method name and a few texts.
inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;

class LoopbackServer {
 public:
  LoopbackServer(MethodTable methods, const assets::AssetSet& assets, std::string pageSettingsScript);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds `preferredPort`, or a free port when that is taken (with an error
  // record); then serves on a thread of its own. Returns false when no port could be bound.
  bool start(int preferredPort);
  void stop();

  int port() const { return guard_->port(); }
  // The address that opens a session: visiting it sets the cookie.
  std::string sessionAddress() const { return guard_->origin() + guard_->sessionPath(); }

 private:
  void route(const httplib::Request& req, httplib::Response& res) const;
  void answerUnknown(const httplib::Request& req, httplib::Response& res) const;
  // Answers a request that may not go on (403) and returns true; runs before a
  // request body is read.
  bool refused(const httplib::Request& req, httplib::Response& res) const;

  MethodTable methods_;
  PageFiles pageFiles_;
  FileLoader fileLoader_;
  std::string pageSettingsScript_;
  std::unique_ptr<AccessGuard> guard_;
  mutable OpenStreams streams_;
  GatedServer http_;
  std::thread listener_;
};

}  // namespace kelvo::server
