#pragma once
// Where a job's progress and its one final outcome go: the page's events in
// the desktop program, anything else for a caller that runs the same work.
#include <cstdint>
#include <functional>
#include <string>

namespace kelvo::process {
class ChildProcess;
}

namespace kelvo::media {

class JobSink {
 public:
  virtual ~JobSink() = default;
  virtual void progress(double percent) const = 0;
  // How many bytes the job has moved so far, and of how many (-1: not known
  // ahead, as for what FFmpeg writes). Only a sink that shows sizes cares.
  virtual void bytes(std::int64_t /*done*/, std::int64_t /*total*/) const {}
  virtual void success(const std::string& path) const = 0;
  virtual void fail(const std::string& error) const = 0;
  // Handed the running child, valid until `success` or `fail` has returned,
  // for an owner that may have to stop it.
  virtual void started(process::ChildProcess& /*child*/) const {}
};

// A sink made of functions; an unset one ignores its call.
class CallbackSink : public JobSink {
 public:
  std::function<void(double percent)> onProgress;
  std::function<void(std::int64_t done, std::int64_t total)> onBytes;
  std::function<void(const std::string& path)> onSuccess;
  std::function<void(const std::string& error)> onFail;
  std::function<void(process::ChildProcess& child)> onStarted;

  void progress(double percent) const override {
    if (onProgress) onProgress(percent);
  }
  void bytes(std::int64_t done, std::int64_t total) const override {
    if (onBytes) onBytes(done, total);
  }
  void success(const std::string& path) const override {
    if (onSuccess) onSuccess(path);
  }
  void fail(const std::string& error) const override {
    if (onFail) onFail(error);
  }
  void started(process::ChildProcess& child) const override {
    if (onStarted) onStarted(child);
  }
};

}  // namespace kelvo::media
