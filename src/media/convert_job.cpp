#include "media/convert_job.h"

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_job.h"
#include "media/job_payloads.h"
#include "media/partial_output.h"
#include "media/stall_limit.h"

namespace kelvo::media {

void convertVideo(const ConvertRequest& request) {
  const JobReporter reporter(kConvertEvent, JobIdentity{request.jobId, std::nullopt});
  if (request.downloadDir.empty()) {
    reporter.fail(kNoDownloadFolder);
    return;
  }
  const std::string outputPath = convertOutputPath(request.downloadDir, request.jobId);
  log::debug("Video Url: " + request.inputPath);
  const std::string partialPath = partialPathOf(outputPath);
  // A local file is read as it is: a damaged one converts as far as it goes.
  runFfmpegJob(request.ffmpeg, convertArguments(request.inputPath, request.threads, partialPath), partialPath,
               PublishingSink(reporter, outputPath), FfmpegWatch{false, std::nullopt});
}

}  // namespace kelvo::media
