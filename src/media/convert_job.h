#pragma once
#include <string>

namespace kelvo::media {

// Converts a local file to H.264/AAC MP4, reporting through CONVERT_EVENT.
void convertVideo(const std::string& jobId, const std::string& inputPath);

}  // namespace kelvo::media
