#include "media/tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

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

constexpr std::string_view kPartialMark = ".partial-";

// Written under a name of its own and renamed when complete, so that a later
// start never takes a half-written tool for a complete one. The name is
// created afresh: never a file or link that is already there.
void writeTool(const std::string& target, std::string_view bytes) {
  const std::string partial = target + std::string(kPartialMark) + std::to_string(::getpid());
  ::unlink(partial.c_str());  // our own leftover from an earlier process of the same id
  util::UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kToolMode));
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
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return (std::filesystem::path(runtime) / "kelvo").lexically_normal().string();
  const char* home = std::getenv("HOME");
  return (std::filesystem::path(home ? home : "") / ".cache" / "kelvo").lexically_normal().string();
}

std::string preparePrivateFolder(const std::string& path) {
  std::error_code ignored;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ignored)) {
    // ~/.cache on a fresh account: made as private as the desktop makes it.
    std::filesystem::create_directories(parent, ignored);
    ::chmod(parent.c_str(), 0700);
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return util::osError("mkdir", path);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return util::osError("stat", path);
  if (!S_ISDIR(status.st_mode)) return path + " is not a folder";
  if (status.st_uid != ::geteuid()) return path + " belongs to another user";
  if ((status.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return util::osError("chmod", path);
  return "";
}

void sweepPartialTools(const std::string& folder) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    const std::size_t mark = name.find(kPartialMark);
    if (mark == std::string_view::npos) continue;
    const std::string_view digits = name.substr(mark + kPartialMark.size());
    pid_t writer = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), writer);
    if (error != std::errc() || end != digits.data() + digits.size() || writer <= 0) continue;
    // A writer that still runs (a second start provisioning at the same moment) keeps its file.
    const bool writerGone = ::kill(writer, 0) != 0 && errno == ESRCH;
    if (writerGone || writer == ::getpid()) ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
  }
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
  // The tool runs from its file from now on; its copy inside the executable
  // (yt-dlp is several megabytes) would otherwise stay resident for the whole run.
  assets.releasePages(*bytes);
  return target;
}

std::string createTempFFmpeg(const std::string& assetPath, const std::string& name) {
  return createTempFFmpeg(assets::embedded(), assetPath, name);
}

void provisionTools(const assets::AssetSet& assets, ToolSlots& slots) {
  const std::string folder = toolDirectory();
  const std::string refusal = preparePrivateFolder(folder);
  if (!refusal.empty()) fatal("Error writing to file:" + refusal);
  sweepPartialTools(folder);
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
