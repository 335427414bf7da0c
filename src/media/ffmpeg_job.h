#pragma once
// Runs one FFmpeg child for a job: the replaced environment, the two progress
// readers, and exactly one final outcome once both readers and the child have ended.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/job_sink.h"

namespace kelvo::media {

// What a run watches for beyond FFmpeg's exit status.
struct FfmpegWatch {
  // The job fails when an input ended early (see JobProgress) or the output
  // is clearly shorter than the inputs declared, though FFmpeg exits with 0:
  // it ends an input at a read error and writes what it has.
  bool wholeInputs = true;
  // FFmpeg is stopped, and the job fails, when its output has not moved on for
  // this long: a live playlist that stops growing is read again and again
  // without a read ever timing out. Unset, nothing is stopped.
  std::optional<std::chrono::seconds> stallLimit;
  // A stop asked for ends FFmpeg's whole process group: SIGTERM, and SIGKILL
  // after kCancelGrace. The job then fails (its caller names the reason).
  std::stop_token stop = {};
};

// How long FFmpeg has to end by itself once asked to stop.
inline constexpr std::chrono::milliseconds kCancelGrace{1500};

// `program` is the FFmpeg executable, `args` its arguments (see ffmpeg_args.h),
// `outputPath` what a success reports. Progress and the outcome go to `sink`;
// a failed run names its exit status, and what went wrong with a network input
// when FFmpeg said so.
void runFfmpegJob(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
                  const JobSink& sink, const FfmpegWatch& watch = {});

}  // namespace kelvo::media
