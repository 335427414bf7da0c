#pragma once
// A job's file is written under a temporary name beside its final one and
// renamed only once the job has succeeded, so a failed or interrupted job
// never leaves a broken file that looks like a finished download.
#include <cstddef>
#include <string>

#include "media/job_sink.h"

namespace kelvo::media {

// Ends the temporary name; no other program names its files so, which is what
// lets a start remove them.
inline constexpr const char* kPartialSuffix = ".kelvo-part";

// "<finalPath>.kelvo-part"
std::string partialPathOf(const std::string& finalPath);

// Passes a job's outcome on to `sink`: a success once the temporary file has
// been renamed to `finalPath` (a failed rename fails the job), a failure once
// the temporary file is gone. Progress passes through unchanged.
class PublishingSink final : public JobSink {
 public:
  PublishingSink(const JobSink& sink, std::string finalPath);
  void progress(double percent) const override { sink_.progress(percent); }
  void bytes(std::int64_t done, std::int64_t total) const override { sink_.bytes(done, total); }
  void success(const std::string& partialPath) const override;
  void fail(const std::string& error) const override;
  void started(process::ChildProcess& child) const override { sink_.started(child); }

 private:
  const JobSink& sink_;
  std::string finalPath_;
};

// Removes the temporary files in `folder` (not below it) that a program which
// ended in the middle of a job left behind. Call it at start, before any job
// runs. Returns how many it removed.
std::size_t removeLeftoverPartials(const std::string& folder);

}  // namespace kelvo::media
