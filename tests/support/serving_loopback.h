#pragma once
// The real loopback server of the program, started in the test's own process on
// a free port, with a session already opened: a client from here carries what
// the page carries.
#include <memory>
#include <stdexcept>
#include <string>

#include <httplib.h>

#include "assets/asset_set.h"
#include "server/loopback_server.h"
#include "support/session_key.h"

namespace kelvo::testing {

class ServingLoopback {
 public:
  explicit ServingLoopback(server::MethodTable methods = {}, std::string pageSettingsScript = "")
      : server_(std::make_unique<server::LoopbackServer>(std::move(methods), noFiles_, std::move(pageSettingsScript))) {
    if (!server_->start(0)) throw std::runtime_error("the loopback server did not start");
    const std::string address = server_->sessionAddress();
    page_ = openPageSession(server_->port(), address.substr(address.find("/session/")));
  }

  server::LoopbackServer& server() { return *server_; }
  int port() const { return server_->port(); }
  const PageSession& page() const { return page_; }

  // What the page sends with each request.
  httplib::Headers sessionHeaders() const { return page_.headers(); }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    c->set_read_timeout(120, 0);
    c->set_default_headers(sessionHeaders());
    return c;
  }

  // Stops the server before the test's own objects go.
  void stop() { server_->stop(); }

 private:
  const assets::AssetSet noFiles_{{}};
  std::unique_ptr<server::LoopbackServer> server_;
  PageSession page_;
};

}  // namespace kelvo::testing
