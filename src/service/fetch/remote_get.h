#pragma once
// One guarded GET of an address that came from outside: http and https only,
// every connection (redirects included) checked against the destination
// policy before it is made, a bounded number of redirects, time limits and a
// cap on the body, which is kept in memory.
#include <cstddef>
#include <string>

#include "service/fetch/destination_policy.h"

namespace kelvo::service::fetch {

struct RemoteLimits {
  DestinationRules destinations;
  long connectTimeoutSeconds = 10;
  long totalTimeoutSeconds = 30;
  long maxRedirects = 3;
  std::size_t maxBytes = 0;
};

struct RemoteBody {
  enum class Outcome {
    ok,             // a 200 answer, whole, within the cap
    badAddress,     // not an http or https address
    refused,        // a destination the policy forbids
    tooLarge,
    timedOut,
    upstreamStatus, // answered, but not with 200
    failed,         // no answer (connection, TLS, too many redirects, ...)
  };
  Outcome outcome = Outcome::failed;
  long status = 0;
  std::string contentType;
  std::string body;
  std::string error;  // why, for every outcome but ok
};

RemoteBody getRemote(const std::string& url, const RemoteLimits& limits);

}  // namespace kelvo::service::fetch
