#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "media/job_control.h"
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

// Fetches `url` into `outputPath` through "<outputPath>.tmp". Returns "" on
// success or the error's text. A reply whose status is not 2xx is a failure.
// A stop asked for ends the transfer at once.
std::string downloadFileAndSave(const std::string& url, const std::string& outputPath,
                                const std::function<void(double percent)>& progress,
                                long stallSeconds = kDownloadStallSeconds, std::stop_token stop = {});

struct DownloadRequest {
  std::string jobId;
  std::string key;          // the quality key
  std::string url;
  std::string downloadDir;  // "" fails the job at once
  long stallSeconds = kDownloadStallSeconds;
  std::shared_ptr<JobControl> control = {};  // none: the job cannot be cancelled
};

// Fetches the URL into "<downloadDir>/<jobId>_<key>.mp4", reporting through
// DOWNLOAD_EVENT; runs to its end on the calling thread.
void downloadFileJob(const DownloadRequest& request);

}  // namespace kelvo::media
