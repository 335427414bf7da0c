#pragma once
// Runs one FFmpeg child for a job: the replaced environment, the two progress
// readers, and exactly one final event once both readers and the child have ended.
#include <functional>
#include <string>
#include <vector>

#include "media/job_payloads.h"
#include "process/process.h"

namespace kelvo::media {

// Where a job's progress and its one final outcome go. `started` (optional)
// is handed the running child, valid until `success` or `fail` has returned,
// for an owner that may have to stop it.
struct FfmpegJobListener {
  std::function<void(double percent)> progress;
  std::function<void(const std::string& outputPath)> success;
  std::function<void(const std::string& error)> fail;
  std::function<void(process::ChildProcess& child)> started = nullptr;
};

void runFfmpegJob(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
                  const FfmpegJobListener& listener);

// The same, reported as the job's payloads on its event.
void runFfmpegJob(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
                  const JobReporter& reporter);

}  // namespace kelvo::media
