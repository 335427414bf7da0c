#pragma once
#include <string>

namespace kelvo::media {

// Converts a local file to H.264/AAC MP4, reporting through CONVERT_EVENT.
void convertVideo(const std::string& jobId, const std::string& inputPath);

// The same with a given FFmpeg executable instead of the provisioned one.
void convertVideoWith(const std::string& ffmpeg, const std::string& jobId, const std::string& inputPath);

}  // namespace kelvo::media
