#include "media/ffmpeg_job.h"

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

}  // namespace

void runFfmpegJob(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
                  const JobSink& sink) {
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

  JobProgress progress([&sink](double percent) { sink.progress(percent); });
  process::LineReader errReader(child->takeStderr(), "stderr: ", "Error reading stderr:",
                           [&progress](std::string_view line) { progress.onStderrLine(line); });
  process::LineReader outReader(child->takeStdout(), "stdout: ", "Error reading stdout:",
                           [&progress](std::string_view line) { progress.onStdoutLine(line); });
  {
    std::jthread errThread([&errReader] { errReader.run(); });
    outReader.run();
  }  // the standard-error reader has ended here

  const process::ExitStatus status = child->wait();
  if (!status.success()) {
    const std::string trouble = troubleText(progress.trouble());
    const std::string error = trouble.empty() ? status.describe() : status.describe() + ": " + trouble;
    log::error("Error waiting for command:" + error);
    sink.fail(error);
    return;
  }
  sink.success(outputPath);
}

}  // namespace kelvo::media
