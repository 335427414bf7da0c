/*
 * Answers a request through the first route, in order of adding, whose path and method both fit.
 * handle and paceOf share the lookup in find, so the pace told for a request is that of the route
 * that answers it. Add routes before requests come in: nothing locks routes_, and its growth moves
 * the entries find points to.
 */
#include "service/http/router.h"

#include <exception>

#include "log/log.h"
#include "service/result.h"
#include "service/texts.h"

namespace kelvo::service::http {

void Router::add(std::string method, std::string path, Handler handler, Pace pace) {
  routes_.push_back({std::move(method), std::move(path), false, std::move(handler), pace});
}

void Router::addPrefix(std::string method, std::string prefix, Handler handler, Pace pace) {
  routes_.push_back({std::move(method), std::move(prefix), true, std::move(handler), pace});
}

const Router::Route* Router::find(std::string_view method, std::string_view path, bool& pathKnown) const {
  pathKnown = false;
  // Order decides: a prefix route added before an exact path below it answers in its place.
  for (const Route& route : routes_) {
    const bool pathMatches = route.prefix ? path.starts_with(route.path) : path == route.path;
    if (!pathMatches) continue;
    pathKnown = true;
    // A wrong method does not end the search, so pathKnown can be true with a null result: with
    // only GET /a added, POST /a becomes 405 and GET /b 404.
    if (route.method.empty() || route.method == method) return &route;
  }
  return nullptr;
}

Pace Router::paceOf(std::string_view method, std::string_view path) const {
  bool pathKnown = false;
  const Route* route = find(method, path, pathKnown);
  return route ? route->pace : Pace::quick;
}

Response Router::handle(const Request& request) const {
  bool pathKnown = false;
  if (const Route* route = find(request.method, request.path, pathKnown)) {
    try {
      return route->handler(request);
    } catch (const std::exception& error) {
      log::error(std::string("service: ") + request.method + " " + request.path + " failed: " + error.what());
    } catch (...) {
      log::error("service: " + request.method + " " + request.path + " failed");
    }
    return Response::json(envelopeOf(refuse(texts::requestFailed), request.lang()));
  }
  if (pathKnown) return Response::json(envelopeOf(refuse(texts::wrongMethod), request.lang()), 405);
  return Response::json(envelopeOf(refuse(texts::noSuchOperation), request.lang()), 404);
}

}  // namespace kelvo::service::http
