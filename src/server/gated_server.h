#pragma once
// httplib's server with our own handling of each connection: the request head
// is read under limits before httplib sees it, bodies have a size cap checked
// before they are read, and connections admitted past the cap are served only
// for our page (see Admission). Everything else is httplib's routing.
#include <cstddef>
#include <functional>

#include <httplib.h>

#include "server/connection_stream.h"

namespace kelvo::server {

class GatedServer : public httplib::Server {
 public:
  // Whether a request head carries our page's session.
  using OwnPage = std::function<bool(const httplib::Headers& headers)>;

  GatedServer(HeadLimits limits, std::size_t maxBody);

  // Set before listening.
  void setOwnPage(OwnPage ownPage) { ownPage_ = std::move(ownPage); }

 private:
  bool process_and_close_socket(socket_t sock) override;

  HeadLimits limits_;
  std::size_t maxBody_;
  OwnPage ownPage_;
};

}  // namespace kelvo::server
