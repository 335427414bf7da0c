#pragma once
// Where a job's progress and its one final outcome go: the page's events in
// the desktop program, anything else for a caller that runs the same work.
#include <string>

namespace kelvo::media {

class JobSink {
 public:
  virtual ~JobSink() = default;
  virtual void progress(double percent) const = 0;
  virtual void success(const std::string& path) const = 0;
  virtual void fail(const std::string& error) const = 0;
};

}  // namespace kelvo::media
