#include "media/compose_job.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "media/ffmpeg_job.h"
#include "media/input_prefetch.h"
#include "media/job_payloads.h"
#include "media/partial_output.h"
#include "media/stall_limit.h"
#include "net/url.h"

namespace kelvo::media {
namespace {

// The share of the percentage the fetching of the inputs takes; the join from disk, seconds long, has the rest.
constexpr double kFetchShare = 95;

void removeFiles(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

// The join from disk as the rest of the job's percentage; its sizes (bytes
// read back from disk) are left out. The fetched inputs go once FFmpeg has
// run on them, either way: a join that failed on them would fail on them
// again. An FFmpeg that never started leaves them for the next start.
class JoinStageSink final : public JobSink {
 public:
  JoinStageSink(const JobSink& sink, std::vector<std::string> inputs) : sink_(sink), inputs_(std::move(inputs)) {}
  void progress(double percent) const override { sink_.progress(kFetchShare + percent * (100 - kFetchShare) / 100); }
  void success(const std::string& path) const override {
    removeFiles(inputs_);
    sink_.success(path);
  }
  void fail(const std::string& error) const override {
    if (ran_) removeFiles(inputs_);
    sink_.fail(error);
  }
  void started(process::ChildProcess& child) const override {
    ran_ = true;
    sink_.started(child);
  }

 private:
  const JobSink& sink_;
  std::vector<std::string> inputs_;
  mutable std::atomic<bool> ran_ = false;
};

FfmpegWatch watchFor(const ComposeRequest& request) {
  // A source whose reads never time out (a live playlist read again and
  // again) is silent all the same when the output stops moving on.
  FfmpegWatch watch{true, std::chrono::seconds(request.settings.readTimeoutSeconds)};
  if (request.control) watch.stop = request.control->stopToken();
  return watch;
}

bool fetchableFirst(const ComposeRequest& request) {
  return request.fetchFirst && request.settings.httpProxy.empty() && net::isHttpUrl(request.videoUrl) &&
         (request.audioUrl.empty() || net::isHttpUrl(request.audioUrl));
}

// Fetches the inputs into files beside the output, then joins those. False,
// with nothing reported, when the inputs are left to FFmpeg to read.
bool joinFromDisk(const ComposeRequest& request, const JobReporter& events, const std::string& outputPath) {
  std::vector<PrefetchInput> inputs{{request.videoUrl, inputPathOf(outputPath, "video")}};
  if (!request.audioUrl.empty()) inputs.push_back({request.audioUrl, inputPathOf(outputPath, "audio")});
  std::vector<std::string> inputFiles;
  for (const auto& input : inputs) {
    for (auto& file : inputFilesOf(input.path)) inputFiles.push_back(std::move(file));
  }
  const PublishingSink publishing(events, outputPath);
  // A cancelled job leaves nothing to go on from, unlike one that failed by itself.
  const OneOutcomeSink reporter(publishing, request.control.get(), inputFiles);

  PrefetchSettings settings{request.referer, request.settings.readTimeoutSeconds, request.connections,
                            request.retryDelays};
  if (request.control) settings.stop = request.control->stopToken();
  settings.progress = [&reporter](double percent) { reporter.progress(percent * kFetchShare / 100); };
  settings.bytes = [&reporter](std::int64_t done, std::int64_t total) { reporter.bytes(done, total); };
  const PrefetchOutcome fetched = prefetchInputs(inputs, settings);
  switch (fetched.end) {
    case PrefetchEnd::leftToFfmpeg:
      log::debug("FFmpeg reads the inputs itself: " + fetched.error);
      return false;
    case PrefetchEnd::failed:
      log::error("Error fetching the inputs:" + fetched.error);
      reporter.fail(fetched.error);
      return true;
    case PrefetchEnd::stopped:
      reporter.fail(fetched.error);  // the cancel's text goes out instead
      return true;
    case PrefetchEnd::fetched:
      break;
  }
  const std::string partialPath = partialPathOf(outputPath);
  runFfmpegJob(request.ffmpeg,
               joinLocalArguments(inputs[0].path, inputs.size() > 1 ? inputs[1].path : "", request.settings,
                                  partialPath, request.streams),
               partialPath, JoinStageSink(reporter, inputFiles), watchFor(request));
  return true;
}

}  // namespace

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
  if (!validChoice(request.streams)) {
    const std::string error = "refused: the chosen streams are not valid";
    log::error(error);
    reporter.fail(error);
    return;
  }
  const std::string outputPath = composeOutputPath(request.downloadDir, request.jobId, request.key);
  log::debug("Video Url: " + request.videoUrl);
  if (!request.audioUrl.empty()) log::debug("Audio Url: " + request.audioUrl);
  if (fetchableFirst(request) && joinFromDisk(request, events, outputPath)) return;
  const std::string partialPath = partialPathOf(outputPath);
  const PublishingSink publishing(events, outputPath);
  runFfmpegJob(request.ffmpeg,
               composeArguments(request.videoUrl, request.audioUrl, request.referer, request.settings, partialPath,
                                request.streams),
               partialPath, OneOutcomeSink(publishing, request.control.get()), watchFor(request));
}

}  // namespace kelvo::media
