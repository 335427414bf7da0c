#include "media/probe.h"

#include <signal.h>
#include <errno.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "process/process.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

// What the copying thread hands over: the whole merged output once the pipe
// has ended. Shared, so a probe that gave up on its deadline can leave the
// thread to finish on its own.
struct Collected {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  bool overflowed = false;
  std::string text;
};

// Reads to the end, or stops past `limit` bytes (0: none); the pipe closes
// when the thread ends, so a child that goes on writing is not waited for.
void collect(util::UniqueFd pipe, const std::shared_ptr<Collected>& collected, std::size_t limit) {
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

std::vector<std::string> probeArguments(const std::string& link, const std::vector<std::string>& options) {
  std::vector<std::string> arguments{"-j", "--default-search", "ytsearch", "--socket-timeout", "30"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back("--");
  arguments.push_back(link);
  return arguments;
}

std::string probeVideo(const std::string& ytdlp, const std::string& link, std::chrono::milliseconds timeLimit,
                       const ProbeExtras& extras) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  process::Command command{ytdlp, probeArguments(link, extras.options), std::nullopt, process::OutputMode::merged};
  process::StartError startError{process::StartStage::spawn, ""};
  const auto child = process::ChildProcess::start(command, startError);
  if (!child) return "";

  auto collected = std::make_shared<Collected>();
  std::thread(collect, child->takeStdout(), collected, extras.outputLimit).detach();

  // The limit covers the whole run: the end of the child's output and its exit.
  bool outputEnded = false;
  bool overflowed = false;
  {
    std::unique_lock lock(collected->mutex);
    outputEnded = collected->done.wait_until(lock, deadline, [&] { return collected->ended; });
    overflowed = collected->overflowed;
  }
  if (overflowed) {
    const std::string error = child->signalGroup(SIGKILL);
    if (!error.empty()) log::console("终止失败: " + error);
    child->waitUntil(deadline);
    return "";
  }
  const auto status = outputEnded ? child->waitUntil(deadline) : std::nullopt;
  if (!status || !outputEnded) {
    const std::string error = child->signalGroup(SIGKILL);
    if (!error.empty()) log::console("终止失败: " + error);
    return kProbeTimedOut;
  }
  if (!status->success()) return "";
  std::lock_guard lock(collected->mutex);
  return std::move(collected->text);
}

}  // namespace kelvo::media
