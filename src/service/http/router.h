#pragma once
// Routes by method and exact path, or by path prefix. Unknown paths answer 404;
// a handler that throws answers a refusal envelope, never a 500.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/message.h"

namespace kelvo::service::http {

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  // `method` "" matches any method.
  void add(std::string method, std::string path, Handler handler, Pace pace = Pace::quick);
  void addPrefix(std::string method, std::string prefix, Handler handler, Pace pace = Pace::quick);
  Response handle(const Request& request) const;
  // The pace of the route that would answer; quick when none would.
  Pace paceOf(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix;
    Handler handler;
    Pace pace;
  };
  const Route* find(std::string_view method, std::string_view path, bool& pathKnown) const;
  std::vector<Route> routes_;
};

}  // namespace kelvo::service::http
