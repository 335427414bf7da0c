#pragma once
// The jobs that can be cancelled while they run, found by job id and quality
// key. A job is listed from `add` until the last copy of what `add` gave has
// gone, which is when the job's task ends.
#include <memory>
#include <string>

#include "media/job_control.h"

namespace kelvo::media {

class RunningJobs {
 public:
  RunningJobs();

  // Lists a job; a conversion has the key "".
  std::shared_ptr<JobControl> add(const std::string& jobId, const std::string& key);

  // Cancels every running job with this id and key (a quality started twice
  // runs twice). True when one of them was still running; an unknown or
  // finished job is left as it is.
  bool cancel(const std::string& jobId, const std::string& key, const std::string& text) const;

  std::size_t count() const;

  // Cancels every running job; returns how many were still running.
  std::size_t cancelAll(const std::string& text) const;
  // Returns when no job is listed any more, which is when every job's task
  // has ended, its processes and partial files gone.
  void waitUntilNone() const;

 private:
  struct Entry;
  struct Listing;
  std::shared_ptr<Listing> listing_;  // shared with the entries, which may outlive this
};

// The program's running jobs.
RunningJobs& runningJobs();

}  // namespace kelvo::media
