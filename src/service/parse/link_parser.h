#pragma once
// The parse the service runs for a customer: its own yt-dlp through its own
// proxy, with the merge links of the result signed for that customer.
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "service/clock.h"
#include "service/ids.h"
#include "service/parse/link_signer.h"
#include "service/proxy/forward_proxy.h"
#include "service/result.h"

namespace kelvo::service::parse {

// Parses a link for the customer into the page's parse result, or refuses it.
using ParseFunction = std::function<Result<nlohmann::ordered_json>(CustomerId customer, const std::string& url)>;

struct ParserSettings {
  // Read at each parse: the program writes its tools while its service already answers.
  std::function<std::string()> ytdlpPath;
  std::function<std::string()> ffmpegPath;  // unset: what only FFmpeg could tell is left out
  std::string publicBase;                   // the merge links' origin
  proxy::RouteOpener openRoute;
  Clock clock;
  std::stop_token stop;  // requested when the service stops
};

// `signer` must outlive the function.
ParseFunction linkParser(ParserSettings settings, const LinkSigner& signer);

}  // namespace kelvo::service::parse
