#include "service/parse/parse_operation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "log/log.h"
#include "service/parse/parse_result.h"
#include "service/texts.h"
#include "util/text.h"

namespace kelvo::service::parse {
namespace {

// yt-dlp as the service runs it for strangers: no configuration file of the
// host's changes what it does, and a playlist link reads one video, not
// thousands. A video's description is a few MiB at most (a long format list,
// every caption language); past 16 MiB the run is ended as a failure.
media::ProbeExtras serviceProbe(const std::string& proxy, std::stop_token stop) {
  return {{"--ignore-config", "--no-playlist"}, 16 * 1024 * 1024, proxy, std::move(stop)};
}

// Whether the link's path names a media file or a manifest by its extension:
// yt-dlp's generic extractor then most likely gives the link back as the one
// stream, which FFmpeg can be reading while yt-dlp starts.
bool namesMediaFile(std::string_view link) {
  const auto scheme = link.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view path = link.substr(scheme + 3);
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 12> kMedia = {"mp4", "m4v", "mov", "webm", "mkv", "m3u8",
                                                              "mpd", "flv", "ts",  "3gp",  "avi", "ogv"};
  return std::find(kMedia.begin(), kMedia.end(), extension) != kMedia.end();
}

}  // namespace

ParseOperation::ParseOperation(ParseSettings settings, const LinkSigner& signer)
    : settings_(std::move(settings)), signer_(signer) {}

Result<nlohmann::ordered_json> ParseOperation::parse(const std::string& url) const {
  const std::string link(util::trimmed(url));
  if (link.empty()) return refuse(texts::linkNeeded);

  const auto deadline = std::chrono::steady_clock::now() + settings_.timeLimit;
  std::unique_ptr<proxy::Route> route;
  if (settings_.openRoute) {
    auto opened = settings_.openRoute();
    if (!opened) {
      log::error("parse: yt-dlp not started: no way out");
      return refuse(texts::noWayOut);
    }
    route = *std::move(opened);
  }
  const std::string proxy = route ? route->url() : std::string();
  // Started before yt-dlp and read only if yt-dlp names this very stream and
  // leaves out what FFmpeg tells; otherwise dropped, which stops it. Declared
  // after the route, so it ends before the route closes.
  std::optional<media::MediaFactsRead> early;
  if (!settings_.ffmpegPath.empty() && namesMediaFile(link)) early.emplace(settings_.ffmpegPath, link, "", proxy);
  const std::string output = media::probeVideo(settings_.ytdlpPath, link, settings_.timeLimit, serviceProbe(proxy, settings_.stop));
  // The service is going away; whoever still hears the answer can try again.
  if (settings_.stop.stop_requested()) return refuse(texts::busy);
  if (output == media::kProbeTimedOut) {
    log::write(log::Level::warning, "parse: yt-dlp ran out of time for " + link);
    return refuse(texts::linkTooSlow);
  }
  const auto record = probeRecordFrom(output);
  if (!record && route && route->refusedDestination()) {
    log::write(log::Level::info, "parse: refused a destination of " + link);
    return refuse(texts::destinationRefused);
  }
  if (!record) {
    log::write(log::Level::info, "parse: yt-dlp found nothing at " + link);
    return refuse(texts::linkUnreadable);
  }
  // yt-dlp's generic extractor knows neither the length nor the picture
  // size of a plain file or a manifest: FFmpeg reads them from the stream's
  // head, in what is left of the parse's time. A segmented DASH manifest is
  // read for the streams FFmpeg will find in it, which its rows name.
  media::MediaFacts facts;
  const auto duration = record->find("duration");
  const bool durationKnown = duration != record->end() && duration->is_number() && duration->get<double>() > 0;
  if (const auto stream = chosenStream(*record); stream && (!durationKnown || !stream->heightKnown || stream->streamsNeeded)) {
    facts = early && early->reads(stream->url, stream->referer)
                ? early->facts(deadline)
                : media::readMediaFacts(settings_.ffmpegPath, stream->url, stream->referer, deadline, proxy);
  }
  nlohmann::ordered_json result = buildParseResult(*record, settings_.publicBase, signer_, facts);
  if (result["video"].empty()) return refuse(texts::noDownloadableVideo);
  return result;
}

}  // namespace kelvo::service::parse
