#include "service/parse/parse_operation.h"

#include "log/log.h"
#include "service/parse/parse_result.h"
#include "service/texts.h"
#include "util/text.h"

namespace kelvo::service::parse {
namespace {

constexpr const char* kNoLink = "Please enter a link.";
constexpr const char* kProbeFailed =
    "This link could not be read: the site gave no video, refused the request or could not be reached.";
constexpr const char* kProbeTooSlow = "Reading this link took too long. Please try again later.";
constexpr const char* kNoFormat = "No downloadable video was found at this link.";

}  // namespace

ParseOperation::ParseOperation(ParseSettings settings, const LinkSigner& signer)
    : settings_(std::move(settings)), signer_(signer) {}

Envelope ParseOperation::parse(const std::string& url, std::string_view lang) const {
  const std::string link(util::trimmed(url));
  if (link.empty()) return Envelope::refused(kNoLink);

  std::unique_ptr<proxy::Route> route;
  if (settings_.proxy) {
    std::string why;
    route = settings_.proxy->openRoute(why);
    if (!route) {
      log::error("parse: yt-dlp not started: " + why);
      return Envelope::refused(say(texts::noWayOut, lang));
    }
  }
  const std::string output =
      media::probeVideo(settings_.ytdlpPath, link, settings_.timeLimit, route ? route->url() : std::string());
  if (output == media::kProbeTimedOut) {
    log::write(log::Level::warning, "parse: yt-dlp ran out of time for " + link);
    return Envelope::refused(kProbeTooSlow);
  }
  const auto record = probeRecordFrom(output);
  if (!record && route && route->refusedDestination()) {
    log::write(log::Level::info, "parse: refused a destination of " + link);
    return Envelope::refused(say(texts::destinationRefused, lang));
  }
  if (!record) {
    log::write(log::Level::info, "parse: yt-dlp found nothing at " + link);
    return Envelope::refused(kProbeFailed);
  }
  nlohmann::ordered_json result = buildParseResult(*record, settings_.publicBase, signer_);
  if (result["video"].empty()) return Envelope::refused(kNoFormat);
  return Envelope::ok(std::move(result));
}

}  // namespace kelvo::service::parse
