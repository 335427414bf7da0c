#pragma once
#include "net/http_client.h"

namespace kelvo::update {

// Both requests of a run give up on a dead or stalled server, so the page's
// update dialog does not wait for ever.
inline net::GetOptions requestOptions() {
  net::GetOptions options;
  options.connectTimeoutSeconds = 15;
  options.stallSeconds = 30;
  options.stallMinBytesPerSecond = 1;
  return options;
}

}  // namespace kelvo::update
