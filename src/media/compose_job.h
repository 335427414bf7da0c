#pragma once
#include <string>

namespace kelvo::media {

// Downloads (and joins, with an audio URL) streams with FFmpeg into the download
// folder, reporting through DOWNLOAD_EVENT. Runs to its end on the calling thread.
void composeVideo(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                  const std::string& audioUrl, const std::string& referer);

// The same with a given FFmpeg executable instead of the provisioned one.
void composeVideoWith(const std::string& ffmpeg, const std::string& jobId, const std::string& key,
                      const std::string& videoUrl, const std::string& audioUrl, const std::string& referer);

}  // namespace kelvo::media
