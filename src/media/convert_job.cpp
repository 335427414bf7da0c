#include "media/convert_job.h"

#include "config/config.h"
#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_job.h"
#include "media/tools.h"

namespace kelvo::media {

void convertVideoWith(const std::string& ffmpeg, const std::string& jobId, const std::string& inputPath) {
  const std::string outputPath = convertOutputPath(config::get("download_dir"), jobId);
  const std::string threads = config::get("download_threads");
  log::debug("Video Url: " + inputPath);
  const JobReporter reporter(kConvertEvent, JobIdentity{jobId, std::nullopt});
  runFfmpegJob(ffmpeg, convertArguments(inputPath, threads, outputPath), outputPath, reporter);
}

void convertVideo(const std::string& jobId, const std::string& inputPath) {
  convertVideoWith(ffmpegPath(), jobId, inputPath);
}

}  // namespace kelvo::media
