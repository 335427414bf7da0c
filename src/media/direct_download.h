#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/job_control.h"
#include "media/segmented_fetch.h"
#include "media/stall_limit.h"

namespace kelvo::media {

// "<dir>/<jobId>_<key>.mp4"
std::string downloadOutputPath(const std::string& dir, const std::string& jobId, const std::string& key);

// A transfer that delivers less than one byte a second for this long is given up.
inline constexpr long kDownloadStallSeconds = kStallSeconds;

// Counts the body on its way to the file and reports the percentage.
struct WriteCounter {
  std::int64_t Total = -1;  // declared length; -1 when the server declared none
  std::int64_t Downloaded = 0;
  std::function<void(double percent)> Callback;

  std::size_t Write(std::string_view chunk);
  void PrintProgress() const;
};

struct TransferOptions {
  long stallSeconds = kDownloadStallSeconds;
  int connections = kDefaultConnections;  // at most this many at once, when the server takes ranges
  RetryDelays retryDelays = defaultRetryDelays();
  std::stop_token stop;  // a stop asked for ends the transfer at once
  std::function<void(std::int64_t received, std::int64_t length)> bytes;  // beside each progress
};

// "<outputPath>.tmp": the partial file, kept after a failure with its record
// ("<outputPath>.tmp.resume") so that the next fetch of the same address into
// the same place goes on from it.
std::string downloadPartialPath(const std::string& outputPath);

// Fetches `url` into `outputPath` through its partial file, going on from a
// partial left by an earlier run when the server confirms it is the same file.
// Returns "" on success or the error's text. A reply whose status is not 2xx
// is a failure and leaves nothing; a transfer that fails otherwise leaves the
// partial for the next run; a stop leaves it as it is.
std::string downloadFileAndSave(const std::string& url, const std::string& outputPath,
                                const std::function<void(double percent)>& progress,
                                const TransferOptions& options = {});

struct DownloadRequest {
  std::string jobId;
  std::string key;          // the quality key
  std::string url;
  std::string downloadDir;  // "" fails the job at once
  long stallSeconds = kDownloadStallSeconds;
  std::shared_ptr<JobControl> control = {};  // none: the job cannot be cancelled
  int connections = kDefaultConnections;
  RetryDelays retryDelays = defaultRetryDelays();
};

// Fetches the URL into "<downloadDir>/<jobId>_<key>.mp4", reporting through
// DOWNLOAD_EVENT; runs to its end on the calling thread. A cancel removes the
// partial file and its record.
void downloadFileJob(const DownloadRequest& request);

}  // namespace kelvo::media
