#pragma once
// The stream download: one input, or a video and an audio input joined, into
// one MP4 in the download folder, reported through DOWNLOAD_EVENT.
#include <memory>
#include <string>

#include "media/ffmpeg_args.h"
#include "media/job_control.h"
#include "media/segmented_fetch.h"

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
  // Fetch the network inputs into files first and join those (see
  // input_prefetch.h); a source that cannot be fetched so is read by FFmpeg all the same.
  bool fetchFirst = true;
  int connections = kDefaultConnections;  // for each input fetched first
  RetryDelays retryDelays = defaultRetryDelays();
};

// Runs to its end on the calling thread and ends with exactly one final event.
// A referer or link holding a line break, or a choice of streams that is not
// one, is refused before anything is asked for. Inputs fetched first stay
// beside the output when the fetch fails by itself, for the next start of the
// same job; a cancel or the join's end removes them.
void composeVideo(const ComposeRequest& request);

}  // namespace kelvo::media
