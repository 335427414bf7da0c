#pragma once
// The stream download: one input, or a video and an audio input joined, into
// one MP4 in the download folder, reported through DOWNLOAD_EVENT.
#include <memory>
#include <string>

#include "media/ffmpeg_args.h"
#include "media/job_control.h"

namespace kelvo::media {

// Everything one job needs, read by its caller once when the job starts.
struct ComposeRequest {
  std::string ffmpeg;       // the FFmpeg executable
  std::string jobId;
  std::string key;          // the quality key
  std::string videoUrl;     // used as given: a proxied link is unwrapped by the caller
  std::string audioUrl;     // "" for a single input
  std::string referer;      // "" for none
  std::string downloadDir;  // "" fails the job at once
  ComposeSettings settings;
  StreamChoice streams{};   // none: FFmpeg's own choice
  std::shared_ptr<JobControl> control = {};  // none: the job cannot be cancelled
};

// Runs to its end on the calling thread and ends with exactly one final event.
// A referer or link holding a line break, or a choice of streams that is not
// one, is refused before FFmpeg starts.
void composeVideo(const ComposeRequest& request);

}  // namespace kelvo::media
