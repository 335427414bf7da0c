#pragma once
// Every setting of the service, embedded or standalone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/accounts/code_delivery.h"
#include "service/api_path.h"
#include "service/accounts/oauth.h"
#include "service/accounts/password_gate.h"
#include "service/clock.h"
#include "service/ids.h"
#include "service/http/server.h"
#include "service/limits/attempt_counter.h"

namespace kelvo::service {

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
  // Finished merges, served by every instance: a folder they all share when
  // several run. "" means "<dataDirectory>/files".
  std::string filesDirectory;
  // Remote merges: jobs at once on this instance (0: the number of cores);
  // how long a claimed job stays this instance's without a renewal, how often
  // it is renewed, and how often idle workers look for jobs queued elsewhere.
  std::size_t mergeWorkers = 0;
  std::chrono::milliseconds mergeLease{std::chrono::seconds(30)};
  std::chrono::milliseconds mergeLeaseRenewal{std::chrono::seconds(10)};
  std::chrono::milliseconds mergePollInterval{std::chrono::seconds(1)};
  // Bounds of one merge: its run time and the size of its file; merges one
  // customer may have queued or running at once (0: no limit).
  std::chrono::seconds mergeTimeLimit{std::chrono::hours(2)};
  std::uint64_t mergeOutputLimit = std::uint64_t{8} << 30;
  int mergesPerCustomer = 2;
  // Parses one customer may have running at once (0: no limit).
  int parsesPerCustomer = 2;
  // Where yt-dlp, FFmpeg, covers and subtitles may connect: public addresses,
  // and loopback ones when `loopbackDestinations` says so (unset: only an
  // embedded service, where a person may try their own files). Private
  // networks are refused in every mode; `refusedDestinations` adds addresses.
  std::optional<bool> loopbackDestinations;
  std::vector<std::string> refusedDestinations;
  // How often the token of an open notification connection is checked again,
  // and how long one without a valid token is kept before it is disconnected.
  std::chrono::seconds notifyTokenRecheck{std::chrono::minutes(30)};
  std::chrono::seconds notifyAnonymousGrace{60};
  // Called after a customer's tokens were revoked (a password reset), from the
  // thread that revoked them: the composition closes their notification
  // connections on every instance.
  std::function<void(CustomerId)> tokensRevoked;
  http::ServerLimits limits;
  // Parses and merges one customer may ask for per minute, counted in the
  // database across instances; 0 means no limit.
  int parseLimit = 0;
  int mergeLimit = 0;
  // Wrong codes, codes sent, failed sign-ins and sign-in starts per address,
  // name or client, counted in the database across instances.
  limits::AttemptLimits attempts;
  // Password hashes computed at once, and requests that may wait for one.
  accounts::PasswordWork passwordWork;
  // History records kept per customer; past it the oldest finished ones go. 0: no cap.
  std::int64_t recordsPerCustomer = 5000;
  // Proxies (addresses or networks) whose X-Forwarded-For names the client;
  // none: every client is the address its connection comes from.
  std::vector<std::string> trustedProxies;
  Clock clock = systemNow;
};

}  // namespace kelvo::service
