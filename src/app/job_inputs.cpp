/*
 * Builds the request each kind of job starts from, combining the caller's arguments with values
 * read from the configuration at the moment of the call. The merge and download builders share one
 * rule for the connection count, while the merge and conversion builders also look up the FFmpeg
 * path. Nothing is started here.
 */
#include "app/job_inputs.h"

#include <algorithm>

#include "config/config.h"
#include "media/media_link.h"
#include "media/tools.h"
#include "settings/settings.h"
#include "util/number_text.h"

namespace kelvo::app {
namespace {

// The "download_connections" setting: a whole number from 1 to the most
// allowed; anything else, or none (a settings file from before it), the default.
int downloadConnections() {
  const auto value = util::parseCount(config::get("download_connections"));
  if (!value || *value < 1) return media::kDefaultConnections;
  // Capped while still 64 bits wide, so a huge setting ends at the maximum instead of wrapping in
  // the cast. Zero never gets here: it takes the default rather than being raised to 1.
  return static_cast<int>(std::min<std::int64_t>(*value, media::kMaxConnections));
}

}  // namespace

media::ComposeRequest composeRequest(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                                     const std::string& audioUrl, const std::string& referer) {
  media::ComposeRequest request;
  request.ffmpeg = media::ffmpegPath();
  request.jobId = jobId;
  request.key = key;
  request.videoUrl = media::decodeUrlFromBase64(videoUrl, settings::current().mediaHost);
  // Unlike the video link, the audio link is passed on exactly as given.
  request.audioUrl = audioUrl;
  request.referer = referer;
  request.downloadDir = config::get("download_dir");
  request.settings.threads = config::get("download_threads");
  request.settings.vcodec = config::get("vcodec");
  request.settings.acodec = config::get("acodec");
  request.connections = downloadConnections();
  // Unset (a settings file from before it) means on.
  request.fetchFirst = config::get("fetch_inputs_first") != "0";
  return request;
}

media::ConvertRequest convertRequest(const std::string& jobId, const std::string& inputPath) {
  // Filled by position: the last two values come from the same getter, so swapping them could
  // compile unnoticed.
  return {media::ffmpegPath(), jobId, inputPath, config::get("download_dir"), config::get("download_threads")};
}

media::DownloadRequest downloadRequest(const std::string& jobId, const std::string& url, const std::string& key) {
  media::DownloadRequest request;
  request.jobId = jobId;
  request.key = key;
  request.url = url;
  request.downloadDir = config::get("download_dir");
  request.connections = downloadConnections();
  return request;
}

}  // namespace kelvo::app
