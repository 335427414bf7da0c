#pragma once
// Binding an httplib server to 127.0.0.1 so that it can take a burst of
// connections: httplib listens with a backlog of 5, and connections over it
// were dropped and retried, some ending in a failed read on the client's side.
#include <httplib.h>

namespace kelvo::server {

// Binds `port` on 127.0.0.1, or any free port when `port` is 0. Returns the
// port bound, or -1. The port is not shared (no SO_REUSEPORT), so a taken port
// is noticed. Replaces the server's socket options.
int bindLoopback(httplib::Server& http, int port);

}  // namespace kelvo::server
