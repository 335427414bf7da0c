/*
 * Fetches one URL into a partial file beside its target and renames it into place once complete.
 * downloadFileJob wires the job's events, stop token and retry settings into downloadFileAndSave,
 * which resumes from a recorded partial or starts afresh. How the fetch ended decides whether the
 * partial and its record are kept for a later run. Errors travel back as text, with the empty
 * string for success.
 */
#include "media/direct_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/job_payloads.h"
#include "media/resumable_partial.h"
#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

// Only the console sees the prefix; the caller gets the bare error back, ready to be returned as
// the result.
std::string failWith(const char* consoleMessage, const std::string& error) {
  log::console(std::string(consoleMessage) + " " + error);
  return error;
}

// A server that answers with another file twice in a row is not followed further.
constexpr int kStartsOver = 2;

}  // namespace

std::string downloadOutputPath(const std::string& dir, const std::string& jobId, const std::string& key) {
  return composeOutputPath(dir, jobId, key);
}

std::string downloadPartialPath(const std::string& outputPath) { return outputPath + ".tmp"; }

// Counts before reporting, so the percentage already includes this chunk.
std::size_t WriteCounter::Write(std::string_view chunk) {
  Downloaded += static_cast<std::int64_t>(chunk.size());
  PrintProgress();
  return chunk.size();
}

void WriteCounter::PrintProgress() const {
  // Without a declared length there is no percentage to give: the page reads
  // every progress value as one, so nothing is reported rather than a negative.
  if (Total < 0 || !Callback) return;
  // Divided as doubles: 50 of 200 bytes gives 25, where integer division would give 0 until the
  // end.
  Callback(static_cast<double>(Downloaded) / static_cast<double>(Total) * 100);
}

std::string downloadFileAndSave(const std::string& url, const std::string& outputPath,
                                const std::function<void(double percent)>& progress, const TransferOptions& options) {
  const std::string partialPath = downloadPartialPath(outputPath);
  const FetchSettings settings{url,          options.stallSeconds, options.connections, options.retryDelays,
                               options.stop, options.bytes};
  FetchOutcome outcome;
  // Only a changed file goes round again. If the second pass ends that way too, the loop runs out
  // with the outcome still "changed", and the switch below makes it a failure.
  for (int start = 0; start < kStartsOver; ++start) {
    const std::optional<PartialRecord> record = resumableRecord(partialPath, url);
    // A partial that cannot be trusted is begun again; its record, if any, goes first.
    if (!record) removePartialRecord(partialPath);
    // Truncates only without a record; with one, the bytes already on disk are what fetchRemainder
    // goes on from. The descriptor closes at the end of each pass, so it is shut before the
    // rename.
    const util::UniqueFd file(::open(partialPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (record ? 0 : O_TRUNC), 0666));
    if (!file) return failWith("Error creating file:", util::osError("open", partialPath));
    outcome = record ? fetchRemainder(file.get(), partialPath, *record, settings, progress)
                     : fetchFromStart(file.get(), partialPath, settings, progress);
    if (outcome.end != FetchEnd::changed) break;
    log::write(log::Level::info, "the file at " + url + " changed (" + outcome.error + "); fetching it from its start");
    removePartialAndRecord(partialPath);
  }

  switch (outcome.end) {
    case FetchEnd::complete:
      break;
    case FetchEnd::refused:
      // An error page is no download: nothing of it is kept.
      removePartialAndRecord(partialPath);
      return failWith("Error downloading file:", outcome.error);
    case FetchEnd::changed:
      removePartialAndRecord(partialPath);
      return failWith("Error downloading file:", "the file changed while it was fetched");
    case FetchEnd::failed:
    case FetchEnd::stopped:
      // The console wording depends on how far the transfer got: once the body has started or a
      // write has failed, it is named a writing error. Partial and record both stay.
      return failWith(outcome.bodyStarted || outcome.writeFailed ? "Error writing file:" : "Error downloading file:",
                      outcome.error);
  }
  // The partial differs from the target only by its suffix, so both lie in one directory and the
  // rename replaces an older file in a single step.
  if (::rename(partialPath.c_str(), outputPath.c_str()) != 0) {
    return failWith("Error renaming file:", "rename " + partialPath + " " + outputPath + ": " + std::strerror(errno));
  }
  // Comes after the rename, so a failed rename still leaves the partial together with its record.
  removePartialRecord(partialPath);
  log::console("\nDownload completed and saved as " + outputPath);
  return "";
}

void downloadFileJob(const DownloadRequest& request) {
  const JobReporter events(kDownloadEvent, JobIdentity{request.jobId, request.key});
  if (request.downloadDir.empty()) {
    // A sink of its own, without files to remove, since no path exists yet.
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
  if (request.control) options.stop = request.control->stopToken();
  // The callbacks hold the sink by reference; it is declared before the options and so outlives
  // them.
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
