/*
 * Keeps a private copy of the configured yt-dlp and has a background thread update it. The
 * constructor seeds the copy before it starts the thread, and path() chooses between copy and
 * configured tool at each call. When seeding fails, no thread starts and the configured tool stays
 * in use.
 */
#include "service/own_ytdlp.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "ytdlp_update/tool_updater.h"

namespace kelvo::service {
namespace {

namespace fs = std::filesystem;

// The first copy starts from the configured tool, so the updater has a version
// to compare with and never installs an older one than the system has.
bool seed(const fs::path& copy, const std::string& configured) {
  std::error_code ec;
  if (fs::exists(copy, ec)) return true;
  fs::create_directories(copy.parent_path(), ec);
  // Copied under a name with the process id, then renamed within the same folder, so no reader
  // meets a half-written tool at the final path.
  const fs::path partial = copy.string() + ".seed-" + std::to_string(::getpid());
  if (!fs::copy_file(configured, partial, fs::copy_options::overwrite_existing, ec)) {
    log::error("service: cannot copy " + configured + " to " + copy.string() + ": " + ec.message());
    return false;
  }
  fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace, ec);
  fs::rename(partial, copy, ec);
  if (ec) {
    fs::remove(partial, ec);
    return false;
  }
  return true;
}

}  // namespace

OwnYtdlp::OwnYtdlp(std::string folder, std::string configured, std::string channel)
    : configured_(std::move(configured)), channel_(std::move(channel)) {
  if (folder.empty() || channel_.empty()) return;
  const fs::path copy = fs::path(folder) / "yt-dlp";
  if (!seed(copy, configured_)) return;
  copy_ = copy.string();
  checker_ = std::jthread([this](std::stop_token stop) { checkRegularly(stop); });
}

OwnYtdlp::~OwnYtdlp() {
  // Only the wait is cut short here: the jthread's own destructor joins, so a check already
  // running is finished first.
  if (checker_.joinable()) {
    checker_.request_stop();
    wake_.notify_all();
  }
}

std::string OwnYtdlp::path() const {
  // `copy_` is set before the thread starts and not changed afterwards, so it is read without the
  // mutex.
  if (!copy_.empty() && ::access(copy_.c_str(), X_OK) == 0) return copy_;
  return configured_;
}

void OwnYtdlp::checkRegularly(std::stop_token stop) {
  ytdlp_update::ToolUpdater updater(copy_, channel_);
  while (!stop.stop_requested()) {
    updater.checkIfDue(std::chrono::system_clock::now());  // logs what it did
    std::unique_lock lock(mutex_);
    // The predicate is always false, so only the hour running out or a stop request ends the wait.
    wake_.wait_for(lock, stop, std::chrono::hours(1), [] { return false; });
  }
}

}  // namespace kelvo::service
