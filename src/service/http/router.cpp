#include "service/http/router.h"

#include <exception>

#include "log/log.h"

namespace kelvo::service::http {

void Router::add(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler)});
}

void Router::addPrefix(std::string method, std::string prefix, Handler handler) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler)});
}

Response Router::handle(const Request& request) const {
  bool pathKnown = false;
  for (const Route& route : routes_) {
    const bool pathMatches = route.prefix ? request.path.starts_with(route.path) : request.path == route.path;
    if (!pathMatches) continue;
    pathKnown = true;
    if (!route.method.empty() && route.method != request.method) continue;
    try {
      return route.handler(request);
    } catch (const std::exception& error) {
      log::error(std::string("service: ") + request.method + " " + request.path + " failed: " + error.what());
    } catch (...) {
      log::error("service: " + request.method + " " + request.path + " failed");
    }
    return Response::json(Envelope::refused("The service could not complete this request; please try again."));
  }
  if (pathKnown) return Response::json(Envelope::refused("This operation does not take " + request.method + " requests."), 405);
  return Response::json(Envelope::refused("No such operation."), 404);
}

}  // namespace kelvo::service::http
