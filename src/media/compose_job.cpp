#include "media/compose_job.h"

#include "config/config.h"
#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_job.h"
#include "media/media_link.h"
#include "media/tools.h"

namespace kelvo::media {

void composeVideoWith(const std::string& ffmpeg, const std::string& jobId, const std::string& key,
                      const std::string& videoUrl, const std::string& audioUrl, const std::string& referer) {
  const std::string outputPath = composeOutputPath(config::get("download_dir"), jobId, key);
  const ComposeSettings settings{config::get("download_threads"), config::get("vcodec"), config::get("acodec")};

  const std::string video = decodeUrlFromBase64(videoUrl);
  log::debug("Video Url: " + video);
  if (!audioUrl.empty()) log::debug("Audio Url: " + audioUrl);

  const JobReporter reporter(kDownloadEvent, JobIdentity{jobId, key});
  runFfmpegJob(ffmpeg, composeArguments(video, audioUrl, referer, settings, outputPath), outputPath, reporter);
}

void composeVideo(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                  const std::string& audioUrl, const std::string& referer) {
  composeVideoWith(ffmpegPath(), jobId, key, videoUrl, audioUrl, referer);
}

}  // namespace kelvo::media
