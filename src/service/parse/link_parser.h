#pragma once
// The parse the service runs for a customer: its own yt-dlp through its own
// proxy, with the merge links of the result signed for that customer.
#include <functional>
#include <string>

#include "service/clock.h"
#include "service/envelope.h"
#include "service/ids.h"
#include "service/parse/link_signer.h"
#include "service/proxy/forward_proxy.h"

namespace kelvo::service::parse {

// Parses a link for the customer into the page's parse result (`message`),
// or a refusal in the request's language.
using ParseFunction = std::function<Envelope(CustomerId customer, const std::string& url, const std::string& lang)>;

struct ParserSettings {
  // Read at each parse: the program writes its tools while its service already answers.
  std::function<std::string()> ytdlpPath;
  std::function<std::string()> ffmpegPath;  // unset: what only FFmpeg could tell is left out
  std::string publicBase;                   // the merge links' origin
  proxy::RouteOpener openRoute;
  Clock clock;
};

// `signer` must outlive the function.
ParseFunction linkParser(ParserSettings settings, const LinkSigner& signer);

}  // namespace kelvo::service::parse
