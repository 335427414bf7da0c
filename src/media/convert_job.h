#pragma once
// Converts a local file to H.264/AAC MP4 in the download folder, reporting
// through CONVERT_EVENT.
#include <memory>
#include <string>

#include "media/job_control.h"

namespace kelvo::media {

struct ConvertRequest {
  std::string ffmpeg;       // the FFmpeg executable
  std::string jobId;
  std::string inputPath;    // a local file
  std::string downloadDir;  // "" fails the job at once
  std::string threads;      // download_threads
  std::shared_ptr<JobControl> control = {};  // none: the job cannot be cancelled
};

// Runs to its end on the calling thread and ends with exactly one final event.
void convertVideo(const ConvertRequest& request);

}  // namespace kelvo::media
