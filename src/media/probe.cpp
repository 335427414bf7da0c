#include "media/probe.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <string_view>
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
  std::string text;
};

void collect(util::UniqueFd pipe, const std::shared_ptr<Collected>& collected) {
  std::string text = util::readAll(pipe.get());
  std::lock_guard lock(collected->mutex);
  collected->text = std::move(text);
  collected->ended = true;
  collected->done.notify_all();
}

// Ours, without the variables that name proxies or hosts to reach without one:
// the given proxy is the only way out.
std::vector<std::string> environmentWithoutProxies() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const std::string name(item.substr(0, item.find('=')));
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.ends_with("_proxy")) continue;
    out.emplace_back(item);
  }
  return out;
}

}  // namespace

std::vector<std::string> probeArguments(const std::string& link) {
  return {"-j", "--default-search", "ytsearch", "--socket-timeout", "30", "--", link};
}

std::string probeVideo(const std::string& ytdlp, const std::string& link, std::chrono::milliseconds timeLimit,
                       const std::string& proxy) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  process::Command command{ytdlp, probeArguments(link), std::nullopt, process::OutputMode::merged};
  if (!proxy.empty()) {
    command.args.insert(command.args.begin(), {"--proxy", proxy});
    command.environment = environmentWithoutProxies();
  }
  process::StartError startError{process::StartStage::spawn, ""};
  const auto child = process::ChildProcess::start(command, startError);
  if (!child) return "";

  auto collected = std::make_shared<Collected>();
  std::thread(collect, child->takeStdout(), collected).detach();

  // The limit covers the whole run: the child's exit and the end of its output.
  const auto status = child->waitUntil(deadline);
  bool outputEnded = false;
  if (status) {
    std::unique_lock lock(collected->mutex);
    outputEnded = collected->done.wait_until(lock, deadline, [&] { return collected->ended; });
  }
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
