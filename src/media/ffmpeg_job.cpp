#include "media/ffmpeg_job.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_progress.h"
#include "process/line_reader.h"
#include "process/process.h"

namespace kelvo::media {
namespace {

const char* startErrorMessage(process::StartStage stage) {
  switch (stage) {
    case process::StartStage::stdoutPipe: return "Error creating StdoutPipe:";
    case process::StartStage::stderrPipe: return "Error creating StderrPipe:";
    case process::StartStage::spawn: return "Error starting command:";
  }
  return "Error starting command:";
}

// The values of every "-i" in an argument list.
std::vector<std::string> inputsOf(const std::vector<std::string>& args) {
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") inputs.push_back(args[i + 1]);
  }
  return inputs;
}

// Stops the child when the output has not moved on for the limit; ends with its scope.
class StallWatch {
 public:
  StallWatch(process::ChildProcess& child, JobProgress& progress, std::chrono::seconds limit)
      : thread_([&child, &progress, limit, this](std::stop_token stop) {
          const auto period = std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(50),
                                                                    std::chrono::seconds(1));
          std::unique_lock lock(mutex_);
          while (true) {
            wake_.wait_for(lock, stop, period, [] { return false; });
            if (stop.stop_requested()) return;  // FFmpeg has ended
            if (JobProgress::Clock::now() - progress.lastAdvance() < limit) continue;
            log::error("Error waiting for command:the output has not moved on for " + std::to_string(limit.count()) +
                       " s; stopping FFmpeg");
            progress.noteSilent();
            child.signalGroup(SIGKILL);
            return;
          }
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Ends the child's process group when a stop is asked for; ends with its scope.
// SIGTERM lets FFmpeg stop by itself (it does so within a read of a silent
// source too); whatever has not ended after the grace gets SIGKILL. The group
// gets the SIGKILL in any case: something FFmpeg started may outlive it.
class CancelWatch {
 public:
  CancelWatch(process::ChildProcess& child, std::stop_token cancel)
      : thread_([&child, cancel, this](std::stop_token done) {
          {
            const std::stop_callback wake(cancel, [this] {
              std::lock_guard lock(mutex_);
              wake_.notify_all();
            });
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, done, [&cancel] { return cancel.stop_requested(); })) return;
          }
          log::write(log::Level::info, "stopping FFmpeg (process group " + std::to_string(child.pid()) + ")");
          child.signalGroup(SIGTERM);
          child.waitUntil(std::chrono::steady_clock::now() + kCancelGrace);
          child.signalGroup(SIGKILL);
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace

void runFfmpegJob(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
                  const JobSink& sink, const FfmpegWatch& watch) {
  if (watch.stop.stop_requested()) {
    sink.fail("stopped before FFmpeg started");
    return;
  }
  log::debug("Executing command:" + commandLineText(program, args));
  process::Command command{program, args, std::vector<std::string>{kFfmpegEnvironment}, process::OutputMode::separate};
  process::StartError startError{process::StartStage::spawn, ""};
  const auto child = process::ChildProcess::start(command, startError);
  if (!child) {
    log::error(startErrorMessage(startError.stage) + startError.message);
    sink.fail(startError.message);
    return;
  }
  sink.started(*child);

  JobProgress progress([&sink](double percent) { sink.progress(percent); }, inputsOf(args),
                       [&sink](std::int64_t written) { sink.bytes(written, -1); });
  process::LineReader errReader(child->takeStderr(), "stderr: ", "Error reading stderr:",
                           [&progress](std::string_view line) { progress.onStderrLine(line); });
  process::LineReader outReader(child->takeStdout(), "stdout: ", "Error reading stdout:",
                           [&progress](std::string_view line) { progress.onStdoutLine(line); });
  {
    std::optional<StallWatch> stallWatch;
    if (watch.stallLimit) stallWatch.emplace(*child, progress, *watch.stallLimit);
    std::optional<CancelWatch> cancelWatch;
    if (watch.stop.stop_possible()) cancelWatch.emplace(*child, watch.stop);
    std::jthread errThread([&errReader] { errReader.run(); });
    outReader.run();
  }  // the standard-error reader and the stall and cancel watches have ended here

  const process::ExitStatus status = child->wait();
  const bool endedEarly = watch.wholeInputs && (progress.inputEndedEarly() ||
                                                clearlyShort(progress.writtenSeconds(), progress.declaredSeconds()));
  if (!status.success() || endedEarly) {
    InputTrouble trouble = progress.trouble();
    if (trouble == InputTrouble::none && endedEarly) trouble = InputTrouble::cutOff;
    const std::string text = troubleText(trouble);
    // A run FFmpeg ended by itself is named by what went wrong alone.
    const std::string error = status.success() ? text : text.empty() ? status.describe() : status.describe() + ": " + text;
    log::error("Error waiting for command:" + error);
    sink.fail(error);
    return;
  }
  sink.success(outputPath);
}

}  // namespace kelvo::media
