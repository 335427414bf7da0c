#pragma once
// Every setting of the service, embedded or standalone.
#include <functional>
#include <string>
#include <vector>

#include "service/accounts/code_delivery.h"
#include "service/accounts/oauth.h"
#include "service/clock.h"
#include "service/http/server.h"

namespace kelvo::service {

// The page's API lives under this path of the service's origin.
inline constexpr const char* kApiPath = "/api/v1";

struct ServiceOptions {
  std::string listenAddress = "127.0.0.1";
  int port = 0;                    // 0: any free port
  bool fallBackToFreePort = false; // when `port` is taken, take any free one
  std::string database;            // "sqlite:///path/service.db", a file path, or "postgresql://..."
  // The origin under which clients reach the service ("https://svc.example.com");
  // "" means http://<listen address>:<port>. Merge links and OAuth returns use it.
  std::string publicBase;
  // One person's own machine: only the loopback Host names are answered, and a
  // password sign-in with a new, well-formed name creates the account
  // (unless `createAccountOnSignIn` is turned off).
  bool embedded = false;
  bool createAccountOnSignIn = true;  // read only in embedded mode
  // Origins whose pages may call the service (both loopback spellings of the
  // program's page, and public origins).
  std::vector<std::string> pageOrigins{"http://127.0.0.1:47831", "http://localhost:47831"};
  bool inChina = false;
  accounts::DeliverySettings delivery;
  accounts::ProviderSettings google;
  accounts::ProviderSettings wechat;
  // The tools the parse and merge operations run; read when needed, so an
  // embedded service can start before the program has written them.
  std::function<std::string()> ffmpegPath;
  std::function<std::string()> ytdlpPath;
  std::string dataDirectory;       // where the service keeps files (merged media)
  http::ServerLimits limits;
  // Parses and merges one customer may ask for per minute, counted in the
  // database across instances; 0 means no limit.
  int parseLimit = 0;
  int mergeLimit = 0;
  Clock clock = systemNow;
};

}  // namespace kelvo::service
