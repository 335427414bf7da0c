/*
 * Checks a request, then turns it into one FFmpeg run that writes to a partial path. Each refusal
 * goes through the first sink and returns before FFmpeg starts. The run itself reports through a
 * second sink, which wraps the publishing one around the same events and job control.
 */
#include "media/compose_job.h"

#include "log/log.h"
#include "media/ffmpeg_job.h"
#include "media/job_payloads.h"
#include "media/partial_output.h"
#include "media/stall_limit.h"

namespace kelvo::media {

void composeVideo(const ComposeRequest& request) {
  const JobReporter events(kDownloadEvent, JobIdentity{request.jobId, request.key});
  const OneOutcomeSink reporter(events, request.control.get());
  if (request.downloadDir.empty()) {
    reporter.fail(kNoDownloadFolder);
    return;
  }
  if (breaksLines(request.referer) || breaksLines(request.videoUrl) || breaksLines(request.audioUrl)) {
    const std::string error = "refused: the referer or a link holds a line break";
    log::error(error);
    reporter.fail(error);
    return;
  }
  // Must come before the arguments are built: appendStreamMaps checks no range, and would silently
  // ignore audio 1 chosen without a video.
  if (!validChoice(request.streams)) {
    const std::string error = "refused: the chosen streams are not valid";
    log::error(error);
    reporter.fail(error);
    return;
  }
  const std::string outputPath = composeOutputPath(request.downloadDir, request.jobId, request.key);
  log::debug("Video Url: " + request.videoUrl);
  if (!request.audioUrl.empty()) log::debug("Audio Url: " + request.audioUrl);
  const std::string partialPath = partialPathOf(outputPath);
  // A source whose reads never time out (a live playlist read again and
  // again) is silent all the same when the output stops moving on.
  FfmpegWatch watch{true, std::chrono::seconds(request.settings.readTimeoutSeconds)};
  // Without a control the token stays empty, so runFfmpegJob starts no cancel watch.
  if (request.control) watch.stop = request.control->stopToken();
  const PublishingSink publishing(events, outputPath);
  // FFmpeg writes to the partial path and a success reports that same path, so both arguments must
  // agree; only the publishing sink holds the final one.
  runFfmpegJob(request.ffmpeg,
               composeArguments(request.videoUrl, request.audioUrl, request.referer, request.settings, partialPath,
                                request.streams),
               partialPath, OneOutcomeSink(publishing, request.control.get()), watch);
}

}  // namespace kelvo::media
