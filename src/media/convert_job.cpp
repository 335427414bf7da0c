#include "media/convert_job.h"

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_job.h"
#include "media/job_payloads.h"

namespace kelvo::media {

void convertVideo(const ConvertRequest& request) {
  const JobReporter reporter(kConvertEvent, JobIdentity{request.jobId, std::nullopt});
  const std::string outputPath = convertOutputPath(request.downloadDir, request.jobId);
  log::debug("Video Url: " + request.inputPath);
  runFfmpegJob(request.ffmpeg, convertArguments(request.inputPath, request.threads, outputPath), outputPath,
               reporter);
}

}  // namespace kelvo::media
