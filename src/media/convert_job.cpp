/*
 * Re-encodes one local file through the same partial path and sink chain as the stream download,
 * with no network checks. An empty folder fails the job before any path is built.
 */
#include "media/convert_job.h"

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_job.h"
#include "media/job_payloads.h"
#include "media/partial_output.h"
#include "media/stall_limit.h"

namespace kelvo::media {

void convertVideo(const ConvertRequest& request) {
  const JobReporter events(kConvertEvent, JobIdentity{request.jobId, std::nullopt});
  const OneOutcomeSink reporter(events, request.control.get());
  if (request.downloadDir.empty()) {
    reporter.fail(kNoDownloadFolder);
    return;
  }
  const std::string outputPath = convertOutputPath(request.downloadDir, request.jobId);
  log::debug("Video Url: " + request.inputPath);
  const std::string partialPath = partialPathOf(outputPath);
  // A local file is read as it is: a damaged one converts as far as it goes.
  FfmpegWatch watch{false, std::nullopt};
  // Set only with a control. With whole-input checks off and no stall limit, this token is the one
  // thing that can end FFmpeg early, and its exit status alone decides the outcome.
  if (request.control) watch.stop = request.control->stopToken();
  const PublishingSink publishing(events, outputPath);
  runFfmpegJob(request.ffmpeg, convertArguments(request.inputPath, request.threads, partialPath), partialPath,
               OneOutcomeSink(publishing, request.control.get()), watch);
}

}  // namespace kelvo::media
