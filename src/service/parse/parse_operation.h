#pragma once
// The parse operation: probes a link with the service's own yt-dlp and answers
// the parse result, or a text the user can read when the link gives nothing.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/probe.h"
#include "service/parse/link_signer.h"
#include "service/proxy/forward_proxy.h"
#include "service/result.h"

namespace kelvo::service::parse {

struct ParseSettings {
  std::string ytdlpPath;   // the service's yt-dlp
  std::string publicBase;  // the service's origin as clients reach it, without a trailing "/"
  // The whole parse: yt-dlp, then FFmpeg reading what yt-dlp left out.
  std::chrono::milliseconds timeLimit = media::kProbeTimeLimit;
  // The service's FFmpeg; "" leaves out what only it could tell.
  std::string ffmpegPath{};
  // The way yt-dlp and FFmpeg reach the network, one route per parse; unset,
  // they connect directly (only for tests of the parse alone).
  proxy::RouteOpener openRoute{};
  // Requested when the service stops: a parse under way ends at once.
  std::stop_token stop{};
};

class ParseOperation {
 public:
  // `signer` must outlive the operation.
  ParseOperation(ParseSettings settings, const LinkSigner& signer);

  // The parse result, or a refusal the user can read. Safe to call from
  // several threads at once; each call runs its own yt-dlp.
  Result<nlohmann::ordered_json> parse(const std::string& url) const;

 private:
  ParseSettings settings_;
  const LinkSigner& signer_;
};

}  // namespace kelvo::service::parse
