#pragma once
// A tool's run whose merged output (standard output and error, in the order
// written) a thread of its own collects, so the caller can do other work
// while it runs and then wait for the whole of it up to a deadline.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "process/process.h"

namespace kelvo::media {

struct CollectedOutput;

class ToolRun {
 public:
  // Starts `command` (its output mode is taken as merged). Output past
  // `outputLimit` bytes (0: no limit) ends the run as a failure.
  ToolRun(const process::Command& command, std::size_t outputLimit = 0);
  ToolRun(ToolRun&&) noexcept;
  ToolRun& operator=(ToolRun&&) noexcept;
  // A run nobody finished is killed with its process group.
  ~ToolRun();

  // The whole output once the tool has ended and its output with it; "" when
  // it could not start or wrote past the limit; nothing when `deadline` passed
  // first (the tool's group is then killed). `succeeded` tells how it ended.
  // A `stop` requested meanwhile kills the group at once: the run ends as
  // failed. Once per run.
  std::optional<std::string> finish(std::chrono::steady_clock::time_point deadline, bool& succeeded,
                                    std::stop_token stop = {});

 private:
  std::unique_ptr<process::ChildProcess> child_;
  std::shared_ptr<CollectedOutput> collected_;
};

}  // namespace kelvo::media
