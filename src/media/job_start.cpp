/*
 * Launches a job on a detached thread; if the launch throws, the job's fail event is sent from the
 * caller's own thread.
 */
#include "media/job_start.h"

#include <exception>
#include <string>

#include "log/log.h"
#include "util/detached.h"

namespace kelvo::media {

void startJob(const JobSink& sink, std::function<void()> job) {
  try {
    util::runDetached(std::move(job));
  } catch (const std::exception& error) {
    const std::string text = std::string("the job could not start: ") + error.what();
    log::error("Error starting job:" + text);
    sink.fail(text);
  }
}

}  // namespace kelvo::media
