/*
 * Runs a tool with "--version" and turns what it prints into a version. A second thread gathers
 * the output while the calling thread waits for the exit, at most until the deadline. The two
 * share one string without a lock, so it must not be read before the join. Each failure sets the
 * error text and returns nothing.
 */
#include "ytdlp_update/version_run.h"

#include <csignal>
#include <memory>
#include <thread>

#include "process/process.h"
#include "util/posix_io.h"
#include "ytdlp_update/version_order.h"

namespace kelvo::ytdlp_update {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Blank text has no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The first line of what a failed run said, to name the reason in the log.
std::string firstLine(const std::string& text) {
  const std::string line = trimmed(text).substr(0, trimmed(text).find('\n'));
  return line.size() > 200 ? line.substr(0, 200) + "..." : line;
}

}  // namespace

std::optional<VersionRun> runVersion(const std::string& tool, std::chrono::seconds timeLimit, std::string& error) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  process::Command command{tool, {"--version"}, std::nullopt, process::OutputMode::merged};
  process::StartError startError{process::StartStage::spawn, ""};
  const auto child = process::ChildProcess::start(command, startError);
  if (!child) {
    error = "it does not start: " + startError.message;
    return std::nullopt;
  }
  // Read on a thread of its own, so a run that hangs can still be ended.
  auto output = std::make_shared<std::string>();
  std::thread reader([pipe = child->takeStdout(), output]() { *output = util::readAll(pipe.get()); });
  auto status = child->waitUntil(deadline);
  const bool timedOut = !status;
  if (timedOut) {
    // The whole group is killed because a helper still holding the pipe's write end would keep
    // readAll from seeing its end, and the join below would block.
    child->signalGroup(SIGKILL);
    status = child->wait();
  }
  reader.join();

  // Checked before the status, which after a timeout only tells of the kill above.
  if (timedOut) {
    error = "\"--version\" did not end within " + std::to_string(timeLimit.count()) + " s";
    return std::nullopt;
  }
  if (!status->success()) {
    const std::string said = firstLine(*output);
    error = "\"--version\" failed (" + status->describe() + (said.empty() ? "" : ": " + said) + ")";
    return std::nullopt;
  }
  VersionRun run;
  // The whole trimmed output has to parse, so a warning printed beside the version makes the run
  // fail.
  run.version = trimmed(*output);
  const auto numbers = versionNumbers(run.version);
  if (!numbers) {
    error = "\"--version\" printed no version (" + firstLine(*output) + ")";
    return std::nullopt;
  }
  run.numbers = *numbers;
  return run;
}

}  // namespace kelvo::ytdlp_update
