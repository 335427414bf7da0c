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
#include "media/stall_limit.h"
#include "net/http_client.h"
#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

std::string writeAll(int fd, std::string_view bytes) { return util::writeAll(fd, bytes) ? "" : std::strerror(errno); }

// Gathers the body's small pieces into larger writes: the body arrives in pieces
// of 16 KiB, and a system call per piece costs more than the copy.
class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }

  std::string append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kCapacity) {
      if (auto error = flush(); !error.empty()) return error;
    }
    if (bytes.size() >= kCapacity) return writeAll(fd_, bytes);
    buffer_.append(bytes);
    return "";
  }

  std::string flush() {
    const std::string error = writeAll(fd_, buffer_);
    buffer_.clear();
    return error;
  }

 private:
  static constexpr std::size_t kCapacity = 256 * 1024;
  int fd_;
  std::string buffer_;
};

std::string failWith(const char* consoleMessage, const std::string& error) {
  log::console(std::string(consoleMessage) + " " + error);
  return error;
}

}  // namespace

std::string downloadOutputPath(const std::string& dir, const std::string& jobId, const std::string& key) {
  return composeOutputPath(dir, jobId, key);
}

std::size_t WriteCounter::Write(std::string_view chunk) {
  Downloaded += static_cast<std::int64_t>(chunk.size());
  PrintProgress();
  return chunk.size();
}

void WriteCounter::PrintProgress() const {
  // Without a declared length there is no percentage to give: the page reads
  // every progress value as one, so nothing is reported rather than a negative.
  if (Total < 0 || !Callback) return;
  Callback(static_cast<double>(Downloaded) / static_cast<double>(Total) * 100);
}

std::string downloadFileAndSave(const std::string& url, const std::string& outputPath,
                                const std::function<void(double percent)>& progress, long stallSeconds,
                                std::stop_token stop) {
  const std::string tempPath = outputPath + ".tmp";
  util::UniqueFd file(::open(tempPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file) return failWith("Error creating file:", util::osError("open", tempPath));

  net::GetOptions options;
  options.stallSeconds = stallSeconds;
  options.stallMinBytesPerSecond = 1;
  options.wholeReads = true;  // a long body: fewer, larger pieces
  options.stop = std::move(stop);

  bool bodyStarted = false;
  std::optional<long> refusedStatus;
  std::string writeError;
  WriteCounter counter{-1, 0, progress};

  const auto onHead = [&](const net::ResponseHead& head) -> std::string {
    if (head.status < 200 || head.status > 299) {
      refusedStatus = head.status;
      return "HTTP " + std::to_string(head.status);
    }
    bodyStarted = true;
    counter.Total = head.contentLength;
    return "";
  };
  FileWriter writer(file.get());
  const auto onChunk = [&](std::string_view chunk) -> std::string {
    counter.Write(chunk);
    writeError = writer.append(chunk);
    return writeError;
  };
  net::GetResult result = net::get(url, options, onHead, onChunk);
  if (!refusedStatus && writeError.empty()) {
    // What did arrive goes to the temporary file, also when the transfer broke off.
    const std::string flushError = writer.flush();
    if (result.ok && !flushError.empty()) {
      writeError = flushError;
      result = {false, flushError, result.status};
    }
  }

  if (refusedStatus) {
    // An error page is no download: nothing of it is kept.
    file.reset();
    ::unlink(tempPath.c_str());
    return failWith("Error downloading file:", "HTTP " + std::to_string(*refusedStatus));
  }
  if (!result.ok) {
    const std::string error = !writeError.empty() ? "write " + tempPath + ": " + writeError : result.error;
    return failWith(bodyStarted ? "Error writing file:" : "Error downloading file:", error);
  }
  if (::rename(tempPath.c_str(), outputPath.c_str()) != 0) {
    return failWith("Error renaming file:", "rename " + tempPath + " " + outputPath + ": " + std::strerror(errno));
  }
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
  // A cancelled download leaves no temporary file, unlike one that failed by itself.
  const OneOutcomeSink reporter(events, request.control.get(), outputPath + ".tmp");
  const std::string error = downloadFileAndSave(
      request.url, outputPath, [&reporter](double percent) { reporter.progress(percent); }, request.stallSeconds,
      request.control ? request.control->stopToken() : std::stop_token());
  if (error.empty()) {
    reporter.success(outputPath);
  } else {
    reporter.fail(error);
  }
}

}  // namespace kelvo::media
