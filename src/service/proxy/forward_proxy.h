#pragma once
// The service's own forward proxy on loopback: yt-dlp and FFmpeg make every
// connection through it (CONNECT for https, an absolute address for http), so
// the destination policy judges the address actually connected to, after the
// name is resolved, for every request, redirect and segment. A link or a
// manifest from outside cannot make the tools reach into the service's own
// machine or network.
//
// Each tool run gets a route: a loopback port of its own on the proxy, so a
// refusal is known to be that run's and it can say why it failed.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "service/result.h"

namespace kelvo::service::proxy {

// True when a connection to the address may be made.
using DestinationCheck = std::function<bool(const sockaddr& address, socklen_t length)>;

struct ProxySettings {
  DestinationCheck allowed;                // unset: nothing is allowed
  std::size_t headBytes = 32 * 1024;       // a request head larger than this is refused
  std::chrono::seconds headTime{30};       // for the request head to arrive
  std::chrono::seconds connectTime{30};    // to resolve the name and connect
  std::chrono::seconds idleTime{120};      // a tunnel quiet both ways this long is closed
};

class Route {
 public:
  virtual ~Route() = default;  // stops taking connections; open ones run to their end
  // "http://127.0.0.1:PORT", for yt-dlp's --proxy and FFmpeg's -http_proxy.
  virtual std::string url() const = 0;
  // True once a connection through this route was refused by the policy.
  virtual bool refusedDestination() const = 0;
};

// Opens a route for one tool run, or refuses when there is no way out, and
// then the run must not start.
using RouteOpener = std::function<Result<std::unique_ptr<Route>>()>;

class ForwardProxy {
 public:
  explicit ForwardProxy(ProxySettings settings);  // starts its thread
  ~ForwardProxy();                                // closes every route and connection
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // A route for one tool run; refused (and the reason logged) when the proxy
  // is not serving, in which case the run must not start.
  Result<std::unique_ptr<Route>> openRoute();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::service::proxy
