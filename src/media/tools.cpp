#include "media/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

constexpr mode_t kToolMode = 0755;

ToolSlots& processSlots() {
  static ToolSlots slots;
  return slots;
}

// Provisioning cannot go on without its tools: one line on standard error, then
// the process ends at once (other threads are not unwound).
[[noreturn]] void fatal(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  const std::string line = stamp + message + "\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

// Written under a name of its own and renamed when complete, so that a later
// start never takes a half-written tool for a complete one.
void writeTool(const std::string& target, std::string_view bytes) {
  const std::string partial = target + ".partial-" + std::to_string(::getpid());
  util::UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kToolMode));
  if (!file) fatal("Error writing to file:" + util::osError("open", partial));
  if (!util::writeAll(file.get(), bytes)) {
    const std::string error = util::osError("write", partial);
    ::unlink(partial.c_str());
    fatal("Error writing to file:" + error);
  }
  if (::fchmod(file.get(), kToolMode) != 0) {
    const std::string error = util::osError("chmod", partial);
    ::unlink(partial.c_str());
    fatal("Error setting file permissions:" + error);
  }
  if (::close(file.release()) != 0 || ::rename(partial.c_str(), target.c_str()) != 0) {
    const std::string error = util::osError("rename", partial);
    ::unlink(partial.c_str());
    fatal("Error writing to file:" + error);
  }
}

}  // namespace

void ToolSlot::publish(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (path_.empty()) path_ = path;
}

std::string ToolSlot::get() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string toolDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

bool IsFileExist(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string createTempFFmpeg(const assets::AssetSet& assets, const std::string& assetPath, const std::string& name) {
  const std::string target = (std::filesystem::path(toolDirectory()) / name).lexically_normal().string();
  if (IsFileExist(target)) return target;
  const auto bytes = assets.file(assetPath);
  if (!bytes) fatal("Error reading embedded file:open " + assetPath + ": file does not exist");
  writeTool(target, *bytes);
  return target;
}

std::string createTempFFmpeg(const std::string& assetPath, const std::string& name) {
  return createTempFFmpeg(assets::embedded(), assetPath, name);
}

void provisionTools(const assets::AssetSet& assets, ToolSlots& slots) {
  assets.walk([&](const std::string& path, bool) {
    // "ffmpeg" is tested first, so a path naming both counts as FFmpeg.
    if (path.find("ffmpeg") != std::string::npos) {
      slots.ffmpeg.publish(createTempFFmpeg(assets, path, "ffmpeg"));
    } else if (path.find("ytdlp") != std::string::npos) {
      slots.ytdlp.publish(createTempFFmpeg(assets, path, "ytdlp"));
    }
    return true;
  });
}

void provisionTools(const assets::AssetSet& assets) { provisionTools(assets, processSlots()); }

void getFFMPEG() { provisionTools(assets::embedded()); }

std::string ffmpegPath() { return processSlots().ffmpeg.get(); }
std::string ytdlpPath() { return processSlots().ytdlp.get(); }

}  // namespace kelvo::media
