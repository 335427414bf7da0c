#pragma once
// What the service answers for the page's subtitles and covers, fetched from
// the addresses it names (base64 in `url`).
#include <functional>
#include <string>

#include "service/fetch/destination_policy.h"
#include "service/http/router.h"

namespace kelvo::service::fetch {

// `ffmpegPath` is read at each fetch (the program writes its tools while its
// service already answers); unset or "", FFmpeg is looked up on PATH.
void addFetchRoutes(http::Router& router, DestinationRules destinations, std::function<std::string()> ffmpegPath);

}  // namespace kelvo::service::fetch
