#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo::media {

// "<dir>/<jobId>_<key>.mp4"
std::string downloadOutputPath(const std::string& dir, const std::string& jobId, const std::string& key);

// A transfer that delivers less than one byte a second for this long is given up.
inline constexpr long kDownloadStallSeconds = 60;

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
std::string downloadFileAndSave(const std::string& url, const std::string& outputPath,
                                const std::function<void(double percent)>& progress,
                                long stallSeconds = kDownloadStallSeconds);

// Fetches `url` into `outputPath`, reporting through DOWNLOAD_EVENT.
void downloadFileJob(const std::string& jobId, const std::string& key, const std::string& url,
                     const std::string& outputPath, long stallSeconds = kDownloadStallSeconds);

}  // namespace kelvo::media
