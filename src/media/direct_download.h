#pragma once
#include <string>

namespace kelvo::media {

// "<dir>/<jobId>_<key>.mp4"
std::string downloadOutputPath(const std::string& dir, const std::string& jobId, const std::string& key);

// Fetches `url` into `outputPath`, reporting through DOWNLOAD_EVENT.
void downloadFileJob(const std::string& jobId, const std::string& key, const std::string& url,
                     const std::string& outputPath);

}  // namespace kelvo::media
