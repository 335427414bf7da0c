#pragma once
// Routes by method and exact path, or by path prefix. Unknown paths answer 404;
// a handler that throws answers a refusal envelope, never a 500.
#include <functional>
#include <string>
#include <vector>

#include "service/http/message.h"

namespace kelvo::service::http {

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  // `method` "" matches any method.
  void add(std::string method, std::string path, Handler handler);
  void addPrefix(std::string method, std::string prefix, Handler handler);
  Response handle(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    bool prefix;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace kelvo::service::http
