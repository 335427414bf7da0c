#include "server/bind_loopback.h"

#include <sys/socket.h>

#include <memory>

namespace kelvo::server {

int bindLoopback(httplib::Server& http, int port) {
  // httplib's default options also set SO_REUSEPORT, which would let a second
  // server (ours or anyone's of this user) share the port.
  auto lastSocket = std::make_shared<socket_t>(INVALID_SOCKET);
  http.set_socket_options([lastSocket](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    *lastSocket = sock;
  });
  const int bound = port == 0 ? http.bind_to_any_port("127.0.0.1")
                              : (http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return -1;
  // Listening again on a listening socket only changes its backlog.
  ::listen(*lastSocket, SOMAXCONN);
  return bound;
}

}  // namespace kelvo::server
