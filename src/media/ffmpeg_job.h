#pragma once
// Runs one FFmpeg child for a job: the replaced environment, the two progress
// readers, and exactly one final event once both readers and the child have ended.
#include <string>
#include <vector>

#include "media/job_payloads.h"

namespace kelvo::media {

void runFfmpegJob(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
                  const JobReporter& reporter);

}  // namespace kelvo::media
