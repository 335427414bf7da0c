/*
 * Fetches one address into a partial file beside its destination and renames it once the fetch is
 * complete, so the final name appears with the whole body at once. The job function builds the
 * paths, ties the progress, byte and stop hooks to a reporter, and turns the returned text into
 * one outcome: empty means success, anything else is the failure.
 */
#include "media/direct_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/job_payloads.h"
#include "media/resumable_partial.h"

namespace kelvo::media {
namespace {

// The prefix goes to the console only; the caller gets the bare error back, so one return
// statement both logs and fails.
std::string failWith(const char* consoleMessage, const std::string& error) {
  log::console(std::string(consoleMessage) + " " + error);
  return error;
}

}  // namespace

std::string downloadOutputPath(const std::string& dir, const std::string& jobId, const std::string& key) {
  return composeOutputPath(dir, jobId, key);
}

std::string downloadPartialPath(const std::string& outputPath) { return outputPath + ".tmp"; }

// The count grows before the report, so the percentage already includes this chunk.
std::size_t WriteCounter::Write(std::string_view chunk) {
  Downloaded += static_cast<std::int64_t>(chunk.size());
  PrintProgress();
  return chunk.size();
}

void WriteCounter::PrintProgress() const {
  // Without a declared length there is no percentage to give: the page reads
  // every progress value as one, so nothing is reported rather than a negative.
  if (Total < 0 || !Callback) return;
  // Both sides are converted first because integer division would cut the fraction off: 50 of 200
  // bytes gives 25.
  Callback(static_cast<double>(Downloaded) / static_cast<double>(Total) * 100);
}

std::string downloadFileAndSave(const std::string& url, const std::string& outputPath,
                                const std::function<void(double percent)>& progress, const TransferOptions& options) {
  const std::string partialPath = downloadPartialPath(outputPath);
  // Filled by position, so the order here has to follow the field order of FetchSettings.
  const FetchSettings settings{url,          options.stallSeconds, options.connections, options.retryDelays,
                               options.stop, options.bytes};
  const FetchOutcome outcome = fetchIntoPartial(partialPath, settings, progress);
  switch (outcome.end) {
    case FetchEnd::complete:
      break;
    case FetchEnd::refused:
    case FetchEnd::changed:
      // An error page is no download: nothing of it is kept.
      return failWith("Error downloading file:", outcome.error);
    case FetchEnd::failed:
    case FetchEnd::stopped:
      // Tested first, since a partial file that could not be opened is a local failure whichever
      // of the two ends was reported.
      if (outcome.notOpened) return failWith("Error creating file:", outcome.error);
      return failWith(outcome.bodyStarted || outcome.writeFailed ? "Error writing file:" : "Error downloading file:",
                      outcome.error);
  }
  // The two paths differ only by a suffix, so they share a folder and the rename need not copy the
  // data.
  if (::rename(partialPath.c_str(), outputPath.c_str()) != 0) {
    return failWith("Error renaming file:", "rename " + partialPath + " " + outputPath + ": " + std::strerror(errno));
  }
  // Removed only after the rename: if that fails, the partial and its record are both still there
  // for the next run.
  removePartialRecord(partialPath);
  log::console("\nDownload completed and saved as " + outputPath);
  return "";
}

void downloadFileJob(const DownloadRequest& request) {
  const JobReporter events(kDownloadEvent, JobIdentity{request.jobId, request.key});
  if (request.downloadDir.empty()) {
    OneOutcomeSink(events, request.control.get()).fail(kNoDownloadFolder);
    return;
  }
  const std::string outputPath = downloadOutputPath(request.downloadDir, request.jobId, request.key);
  const std::string partialPath = downloadPartialPath(outputPath);
  // A cancelled download leaves nothing to go on from, unlike one that failed by itself.
  const OneOutcomeSink reporter(events, request.control.get(), {partialPath, recordPathOf(partialPath)});
  TransferOptions options;
  options.stallSeconds = request.stallSeconds;
  options.connections = request.connections;
  options.retryDelays = request.retryDelays;
  // Without a control the token stays default-made, and such a token never reports a stop.
  if (request.control) options.stop = request.control->stopToken();
  // Holds the reporter by reference, which is sound because the reporter is declared before the
  // options and outlives them.
  options.bytes = [&reporter](std::int64_t received, std::int64_t length) { reporter.bytes(received, length); };
  const std::string error =
      downloadFileAndSave(request.url, outputPath, [&reporter](double percent) { reporter.progress(percent); }, options);
  if (error.empty()) {
    reporter.success(outputPath);
  } else {
    reporter.fail(error);
  }
}

}  // namespace kelvo::media
