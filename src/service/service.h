#pragma once
// The service: every room built once, in the order they need each other, and
// answering on one listening socket (compose.cpp). What each room answers is
// said in its own routes file.
#include <memory>
#include <string>
#include <vector>

#include "service/options.h"
#include "service/parse/link_parser.h"

namespace kelvo::service {

// Work a test puts in place of a room's own, given when the service is built.
struct StandIns {
  parse::ParseFunction parse;  // instead of the service's yt-dlp
};

class Service {
 public:
  // Opens the store, binds, builds the rooms and serves; throws
  // std::runtime_error with the reason when any of it fails.
  explicit Service(ServiceOptions options, StandIns standIns = {});
  // Stops in order: the notification connections are closed, no more
  // requests are answered, then the merges (running ones go back to the
  // queue) and the frames on their way.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops answering, the notification connections included; the rooms stay
  // until the service goes.
  void stop();
  int port() const;
  // http://<listen address>:<port>, or the public base when one is set.
  std::string publicBase() const;
  // Origins whose pages may call the service, when they are known only after
  // it started (the program's own page server).
  void allowPageOrigins(std::vector<std::string> origins);

 private:
  struct Rooms;
  std::unique_ptr<Rooms> rooms_;
};

}  // namespace kelvo::service
