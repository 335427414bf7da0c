#include "media/tool_output.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "util/posix_io.h"

namespace kelvo::media {

// What the copying thread hands over: the whole output once the pipe has
// ended. Shared, so a run that gave up on its deadline can leave the thread
// to finish on its own.
struct CollectedOutput {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  bool overflowed = false;
  std::string text;
};

namespace {

// Reads to the end, or stops past `limit` bytes (0: none); the pipe closes
// when the thread ends, so a child that goes on writing meets a closed pipe.
void collect(util::UniqueFd pipe, const std::shared_ptr<CollectedOutput>& collected, std::size_t limit) {
  std::string text;
  bool overflowed = false;
  if (limit == 0) {
    text = util::readAll(pipe.get());
  } else {
    char chunk[64 * 1024];
    while (true) {
      const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (text.size() + static_cast<std::size_t>(n) > limit) {
        overflowed = true;
        break;
      }
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::lock_guard lock(collected->mutex);
  collected->text = std::move(text);
  collected->overflowed = overflowed;
  collected->ended = true;
  collected->done.notify_all();
}

}  // namespace

ToolRun::ToolRun(const process::Command& command, std::size_t outputLimit) {
  process::Command merged = command;
  merged.output = process::OutputMode::merged;
  process::StartError startError{process::StartStage::spawn, ""};
  child_ = process::ChildProcess::start(merged, startError);
  if (!child_) return;
  collected_ = std::make_shared<CollectedOutput>();
  std::thread(collect, child_->takeStdout(), collected_, outputLimit).detach();
}

ToolRun::ToolRun(ToolRun&&) noexcept = default;
ToolRun& ToolRun::operator=(ToolRun&&) noexcept = default;
ToolRun::~ToolRun() = default;

std::optional<std::string> ToolRun::finish(std::chrono::steady_clock::time_point deadline, bool& succeeded,
                                           std::stop_token stop) {
  succeeded = false;
  if (!child_) return std::string();
  const auto child = std::move(child_);
  // Ends before `child` goes, so the kill never reaches a child already let go.
  const std::stop_callback stopped(stop, [&child] { child->signalGroup(SIGKILL); });

  // The limit covers the whole run: the child's exit and the end of its output.
  const auto status = child->waitUntil(deadline);
  bool outputEnded = false;
  if (status) {
    std::unique_lock lock(collected_->mutex);
    outputEnded = collected_->done.wait_until(lock, deadline, [&] { return collected_->ended; });
  }
  if (!status || !outputEnded) {
    const std::string error = child->signalGroup(SIGKILL);
    if (!error.empty()) log::console("终止失败: " + error);
    return std::nullopt;
  }
  std::lock_guard lock(collected_->mutex);
  if (collected_->overflowed) return std::string();
  succeeded = status->success() && !stop.stop_requested();
  return std::move(collected_->text);
}

}  // namespace kelvo::media
