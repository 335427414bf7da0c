#include "service/parse/parse_operation.h"

#include "log/log.h"
#include "service/parse/parse_result.h"
#include "util/text.h"

namespace kelvo::service::parse {
namespace {

constexpr const char* kNoLink = "Please enter a link.";
constexpr const char* kProbeFailed =
    "This link could not be read: the site gave no video, refused the request or could not be reached.";
constexpr const char* kProbeTooSlow = "Reading this link took too long. Please try again later.";
constexpr const char* kNoFormat = "No downloadable video was found at this link.";

// yt-dlp as the service runs it for strangers: no configuration file of the
// host's changes what it does, and a playlist link reads one video, not
// thousands. A video's description is a few MiB at most (a long format list,
// every caption language); past 16 MiB the run is ended as a failure.
media::ProbeExtras serviceProbe() { return {{"--ignore-config", "--no-playlist"}, 16 * 1024 * 1024}; }

}  // namespace

ParseOperation::ParseOperation(ParseSettings settings, const LinkSigner& signer)
    : settings_(std::move(settings)), signer_(signer) {}

Envelope ParseOperation::parse(const std::string& url) const {
  const std::string link(util::trimmed(url));
  if (link.empty()) return Envelope::refused(kNoLink);

  const std::string output = media::probeVideo(settings_.ytdlpPath, link, settings_.timeLimit, serviceProbe());
  if (output == media::kProbeTimedOut) {
    log::write(log::Level::warning, "parse: yt-dlp ran out of time for " + link);
    return Envelope::refused(kProbeTooSlow);
  }
  const auto record = probeRecordFrom(output);
  if (!record) {
    log::write(log::Level::info, "parse: yt-dlp found nothing at " + link);
    return Envelope::refused(kProbeFailed);
  }
  nlohmann::ordered_json result = buildParseResult(*record, settings_.publicBase, signer_);
  if (result["video"].empty()) return Envelope::refused(kNoFormat);
  return Envelope::ok(std::move(result));
}

}  // namespace kelvo::service::parse
