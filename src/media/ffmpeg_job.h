#pragma once
// Runs one FFmpeg child for a job: the replaced environment, the two progress
// readers, and exactly one final outcome once both readers and the child have ended.
#include <string>
#include <vector>

#include "media/job_sink.h"

namespace kelvo::media {

// `program` is the FFmpeg executable, `args` its arguments (see ffmpeg_args.h),
// `outputPath` what a success reports. Progress and the outcome go to `sink`;
// a failed run names its exit status, and what went wrong with a network input
// when FFmpeg said so.
void runFfmpegJob(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
                  const JobSink& sink);

}  // namespace kelvo::media
