#pragma once
#include <functional>

#include "media/job_sink.h"

namespace kelvo::media {

// Starts `job` on a thread of its own that nobody waits for. When no thread
// can be made (the system's thread or memory limit), the job ends at once with
// its one fail event through `sink` instead of losing it.
void startJob(const JobSink& sink, std::function<void()> job);

}  // namespace kelvo::media
