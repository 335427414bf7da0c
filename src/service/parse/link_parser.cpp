/*
 * Wraps the settings and signer in a callable that builds a fresh ParseOperation for each call, so
 * parses share nothing else here.
 */
#include "service/parse/link_parser.h"

#include "service/parse/parse_operation.h"
#include "service/texts.h"

namespace kelvo::service::parse {

ParseFunction linkParser(ParserSettings settings, const LinkSigner& signer) {
  return [settings = std::move(settings), &signer](CustomerId customer,
                                                   const std::string& url) -> Result<nlohmann::ordered_json> {
    ParseSettings parse;
    parse.ytdlpPath = settings.ytdlpPath ? settings.ytdlpPath() : std::string();
    if (parse.ytdlpPath.empty()) return refuse(texts::cannotParseYet);
    parse.publicBase = settings.publicBase;
    parse.openRoute = settings.openRoute;
    parse.stop = settings.stop;
    // When left empty, ParseOperation skips its early FFmpeg read.
    if (settings.ffmpegPath) parse.ffmpegPath = settings.ffmpegPath();
    // The expiry counts from before the parse runs: with the clock at 1000, links carry 87400, and
    // readMergeParams refuses them from that second on.
    const LinkSigner scoped = signer.scoped({customer, settings.clock() + kMergeLinkSeconds});
    const ParseOperation operation(std::move(parse), scoped);
    return operation.parse(url);
  };
}

}  // namespace kelvo::service::parse
