#include "update/self_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "events/event_hub.h"
#include "log/log.h"
#include "process/process.h"
#include "media/tools.h"
#include "net/http_client.h"
#include "settings/settings.h"
#include "update/install_layout.h"
#include "update/platform.h"
#include "update/progress_reader.h"
#include "update/request_options.h"
#include "update/update_script.h"
#include "update/update_texts.h"
#include "util/fd.h"
#include "util/posix_io.h"
#include "util/text.h"

namespace kelvo::update {
namespace {

constexpr std::size_t kCopyPieceBytes = 32768;

std::atomic<bool> gBusy{false};

// The package reply arrives in pieces pushed by the HTTP client; this source
// hands the current piece to the progress reader.
class PieceSource : public ByteSource {
 public:
  void offer(std::string_view piece) { piece_ = piece; }
  bool drained() const { return piece_.empty(); }

  ReadResult Read(std::span<char> buffer) override {
    const std::size_t count = std::min(buffer.size(), piece_.size());
    std::memcpy(buffer.data(), piece_.data(), count);
    piece_.remove_prefix(count);
    return {count, ""};
  }

 private:
  std::string_view piece_;
};

ServerAddresses addresses() { return serverAddresses(kThisOs, settings::current().updateBase); }

void finishRun() { gBusy.store(false); }

}  // namespace

std::optional<std::string> checkForUpdate(std::string& error) {
  std::string body;
  const net::GetResult result = net::getText(addresses().versionFile, requestOptions(), body);
  if (!result.ok) {
    error = result.error;
    return std::nullopt;
  }
  // The server answers a missing file with a page, sometimes under status 200.
  if (body.find(kNotFoundMarker) != std::string::npos) {
    error = body;
    return std::nullopt;
  }
  return std::string(util::trimmed(body));
}

void printProgress(const std::string& version, double percentage) {
  log::consoleText(progressText(percentage));
  events::emitText(std::string(kEventName), updateEventPayload(version, percentage));
  if (percentage >= 100) log::consoleText("\n");
}

std::string downloadUpdate(const std::string& version) {
  const ServerAddresses server = addresses();
  InstallLayout layout;
  util::UniqueFd package;
  PieceSource source;
  std::optional<ProgressReader> progress;
  std::vector<char> buffer(kCopyPieceBytes);

  const auto onHead = [&](const net::ResponseHead& head) -> std::string {
    if (head.contentLength < 0) return std::string(kUnknownLength);
    std::string error;
    const std::string executable = platform::runningExecutable(error);
    if (executable.empty()) return error;
    layout = installLayout(kThisOs, executable);
    package.reset(::open(layout.packageFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!package) return util::osError("open", layout.packageFile);
    progress.emplace(source, head.contentLength, [&version](double percentage) { printProgress(version, percentage); });
    return "";
  };
  const auto onChunk = [&](std::string_view piece) -> std::string {
    source.offer(piece);
    while (!source.drained()) {
      const ReadResult got = progress->Read(buffer);
      if (!got.error.empty()) return got.error;
      if (!util::writeAll(package.get(), {buffer.data(), got.count})) return util::osError("write", layout.packageFile);
    }
    return "";
  };

  // A failed copy leaves the partly written package where it is.
  const net::GetResult fetched = net::get(server.package, requestOptions(), onHead, onChunk);
  if (!fetched.ok) return fetched.error;
  if (!progress) return std::string(kUnknownLength);  // no head was seen; cannot happen on success
  progress->Read(buffer);  // the read that meets the end of the body reports once more
  if (::close(package.release()) != 0) return util::osError("close", layout.packageFile);

  const std::string refusal = platform::verifyPackage(layout, server);
  if (!refusal.empty()) {
    ::unlink(layout.packageFile.c_str());
    return verificationFailure(refusal);
  }

  const std::string script = updateScript(layout);
  const std::string scriptError = writeScript(layout.script, script);
  if (!scriptError.empty()) return scriptError;
  log::consoleError(script);

  process::Command bash;
  bash.program = "bash";
  bash.searchPath = true;
  bash.args = {layout.script};
  bash.output = process::OutputMode::inherit;
  return process::spawnDetached(bash);
}

void StartUpdate() {
  if (gBusy.exchange(true)) return;
  log::console(currentVersionLine());

  std::string error;
  const std::optional<std::string> version = checkForUpdate(error);
  if (!version) {
    finishRun();
    return;
  }
  if (*version == kCurrentVersion) {
    log::console(upToDateLine());
    finishRun();
    return;
  }
  log::console(newVersionLine(*version));

  const std::string failure = downloadUpdate(*version);
  if (!failure.empty()) {
    log::console(failedLine(failure));
    events::emitText(std::string(kEventName), updateEventPayload(*version, kFailedPercentage));
    finishRun();
    return;
  }
  log::console(updatedLine(*version));
  // The next start writes out the yt-dlp that comes with the new version.
  if (const std::string ytdlp = media::ytdlpPath(); !ytdlp.empty()) ::unlink(ytdlp.c_str());
  // Ends at once: other threads are mid-work and must not see static objects
  // destroyed under them. The log writes straight to its descriptors; stdio is flushed.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kelvo::update
