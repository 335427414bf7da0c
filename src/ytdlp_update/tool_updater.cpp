/*
 * Checks a release channel for a newer yt-dlp and swaps it in beside the running program. Both
 * public checks take the lock file, go through checkLocked and record the time unless the check
 * failed. checkLocked first clears left-over downloads, then tests a tool that an earlier update
 * put in place, and goes back to the previous file if only that one runs. Otherwise
 * installFromChannel compares digests, downloads, verifies, runs the new file and renames it over
 * the tool. Each step returns a Report as soon as it settles the outcome, so later steps can rely
 * on the earlier ones.
 */
#include "ytdlp_update/tool_updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <thread>

#include "log/log.h"
#include "net/http_client.h"
#include "util/fd.h"
#include "util/posix_io.h"
#include "ytdlp_update/checksums.h"
#include "ytdlp_update/version_order.h"
#include "ytdlp_update/version_run.h"

namespace kelvo::ytdlp_update {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kToolMode = 0755;
// 1 << 20 is 1048576 bytes (1 MiB), the most the list may take up in memory.
constexpr std::size_t kMaxChecksumListBytes = 1 << 20;

Report failure(std::string detail) { return {Outcome::failed, "", std::move(detail)}; }

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Holds an exclusive lock on a file for its lifetime; the system drops it when
// the process ends, so a check cut short never leaves the tool locked.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path)
      : file_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // LOCK_NB makes a second check give up at once instead of waiting. The lock belongs to this
    // opening of the file, so two threads of one process exclude each other too.
    held_ = file_ && ::flock(file_.get(), LOCK_EX | LOCK_NB) == 0;
  }
  bool held() const { return held_; }

 private:
  util::UniqueFd file_;
  bool held_ = false;
};

// A download beside the tool, removed on every way out unless it was renamed
// into place.
class PendingFile {
 public:
  explicit PendingFile(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    // O_EXCL insists on creating the file, which is why an old one of that name is unlinked first.
    // If the open fails, fd() is negative and the caller must check it.
    file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kToolMode));
  }
  // A copy would unlink the same path a second time from its own destructor.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    file_.reset();
    if (!kept_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int fd() const { return file_.get(); }
  // Closes the file with the tool's permission bits; "" or the error.
  std::string finish() {
    // The mode given to open is reduced by the umask (077 would leave 0700), so the full bits are
    // set here.
    if (::fchmod(file_.get(), kToolMode) != 0) return util::osError("chmod", path_);
    // release() gives up the descriptor first, so the destructor does not close it again. close
    // can still report a failed write, and Linux refuses to execute a file that is open for
    // writing, so this must come before the trial run.
    if (::close(file_.release()) != 0) return util::osError("close", path_);
    return "";
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  util::UniqueFd file_;
  bool kept_ = false;
};

// Deletes every file in the prefix's folder whose name starts with its last part, such as
// "yt-dlp.download-4711" left by a process that was killed. Call it only with the lock held, or it
// would delete a download another process is still writing.
void removeStaleDownloads(const std::string& prefix) {
  const fs::path pattern(prefix);
  const std::string stem = pattern.filename().string();
  std::error_code failure;
  // The form that reports through `failure`: a range-for's `++` throws when
  // the listing fails half-way, which would end the program at start.
  for (fs::directory_iterator it(pattern.parent_path(), failure); !failure && it != fs::directory_iterator();
       it.increment(failure)) {
    if (it->path().filename().string().starts_with(stem)) ::unlink(it->path().c_str());
  }
}

std::optional<std::int64_t> readStamp(const std::string& path) {
  const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  const std::string text = util::readAll(file.get());
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must run to the end of the text or to a newline. An empty or garbled file counts as
  // no stamp, which makes a check due.
  if (error != std::errc() || (end != text.data() + text.size() && *end != '\n')) return std::nullopt;
  return seconds;
}

// Writes a side file and renames it, so a reader finds either the old stamp or the whole new one.
// A failure is not passed on: the old stamp stays and the next check merely comes sooner.
void writeStamp(const std::string& path, std::int64_t seconds) {
  const std::string partial = path + ".partial";
  {
    const util::UniqueFd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file || !util::writeAll(file.get(), std::to_string(seconds) + "\n")) {
      log::write(log::Level::warning, "cannot record the yt-dlp update check: " + util::osError("write", partial));
      ::unlink(partial.c_str());
      return;
    }
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) ::unlink(partial.c_str());
}

std::int64_t secondsSinceEpoch(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

void logOutcome(const Report& report) {
  switch (report.outcome) {
    case Outcome::installed:
    case Outcome::restored:
      log::write(log::Level::info, describe(report));
      break;
    case Outcome::failed:
      log::write(log::Level::warning, describe(report));
      break;
    // The other outcomes are routine and would only fill the log.
    default:
      break;
  }
}

}  // namespace

// All names extend the tool's own path, so they share its folder and file system, which rename and
// link need.
ToolFiles toolFiles(const std::string& tool) {
  return {tool, tool + ".previous", tool + ".last-check", tool + ".lock", tool + ".download-"};
}

ToolUpdater::ToolUpdater(std::string tool, std::string channel, UpdaterOptions options)
    : files_(toolFiles(tool)), channel_(std::move(channel)), options_(std::move(options)) {
  while (!channel_.empty() && channel_.back() == '/') channel_.pop_back();
}

// The constructor strips trailing slashes from the channel, so exactly one stands before the name.
std::string ToolUpdater::fileUrl(const std::string& name) const { return channel_ + "/" + name; }

Report ToolUpdater::checkNow() {
  const ExclusiveLock lock(files_.lock);
  if (!lock.held()) return {Outcome::busy, "", ""};
  Report report = checkLocked();
  logOutcome(report);
  // Taken after the check ends, so the interval counts from its end and not from its start.
  if (report.outcome != Outcome::failed) writeStamp(files_.lastCheck, secondsSinceEpoch(std::chrono::system_clock::now()));
  return report;
}

// Looks at the stamp once without the lock, to answer the common case cheaply, and again with it,
// because another process may have finished a check in between.
Report ToolUpdater::checkIfDue(std::chrono::system_clock::time_point now) {
  const std::int64_t nowSeconds = secondsSinceEpoch(now);
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::seconds>(options_.checkInterval).count();
  const auto recent = [&] {
    const auto last = readStamp(files_.lastCheck);
    // A time ahead of the clock (the clock was set back) does not hold checks off.
    return last && *last <= nowSeconds && nowSeconds - *last < interval;
  };
  if (recent()) return {Outcome::notDue, "", ""};
  const ExclusiveLock lock(files_.lock);
  if (!lock.held()) return {Outcome::busy, "", ""};
  if (recent()) return {Outcome::notDue, "", ""};  // another process has just checked
  Report report = checkLocked();
  logOutcome(report);
  if (report.outcome != Outcome::failed) writeStamp(files_.lastCheck, nowSeconds);
  return report;
}

// The caller must hold the lock, since this deletes downloads and may replace the tool.
Report ToolUpdater::checkLocked() {
  removeStaleDownloads(files_.downloadPrefix);
  // After an update, make sure the new file still runs (a later change of
  // python3 can break it); if it does not and the one it replaced does, go back.
  if (exists(files_.previous)) {
    std::string error;
    if (!runVersion(files_.tool, options_.smokeTimeLimit, error)) {
      std::string previousError;
      const auto previous = runVersion(files_.previous, options_.smokeTimeLimit, previousError);
      // If the previous file fails as well, going back gains nothing, and control goes on to the
      // channel for a fresh copy.
      if (previous) {
        const std::string restoreError = restorePrevious();
        if (!restoreError.empty()) return failure("the installed yt-dlp fails (" + error + ") and " + restoreError);
        // Returns without asking the channel, so this same check cannot put the failing release
        // straight back.
        return {Outcome::restored, previous->version, error};
      }
    }
  }
  return installFromChannel();
}

// The order matters: the digest is compared before the download is first run, and the tool's path
// is touched only after that run succeeds. Every early return leaves the download to PendingFile's
// destructor, which removes it.
Report ToolUpdater::installFromChannel() {
  net::GetOptions get;
  get.connectTimeoutSeconds = options_.connectTimeoutSeconds;
  get.stallSeconds = options_.stallSeconds;

  const std::string listUrl = fileUrl(options_.checksumFile);
  std::string list;
  const auto listed = net::get(
      listUrl, get,
      [](const net::ResponseHead& head) {
        // The callbacks answer with an empty string to go on and with a reason to refuse.
        return head.status == 200 ? std::string() : "HTTP " + std::to_string(head.status);
      },
      [&list](std::string_view chunk) {
        // Tested before appending, so the list never grows past the limit.
        if (list.size() + chunk.size() > kMaxChecksumListBytes) return std::string("the checksum list is too large");
        list.append(chunk);
        return std::string();
      });
  if (!listed.ok) return failure("cannot read " + listUrl + ": " + listed.error);
  const auto expected = checksumFor(list, options_.releaseFile);
  if (!expected) return failure(listUrl + " lists no checksum for " + options_.releaseFile);

  std::string error;
  if (exists(files_.tool)) {
    const auto installed = sha256OfFile(files_.tool, error);
    // An installed file that cannot be read or hashed counts as different and is downloaded anew.
    if (installed && *installed == *expected) return {Outcome::upToDate, "", ""};
  }

  PendingFile download(files_.downloadPrefix + std::to_string(::getpid()));
  if (download.fd() < 0) return failure(util::osError("open", download.path()));
  const std::string releaseUrl = fileUrl(options_.releaseFile);
  Sha256 digest;
  std::int64_t received = 0;
  const auto fetched = net::get(
      releaseUrl, get,
      [this](const net::ResponseHead& head) {
        if (head.status != 200) return "HTTP " + std::to_string(head.status);
        // Refuses early on the announced length; the count below covers bodies that turn out
        // longer than announced. The default limit, 256 << 20, is 268435456 bytes.
        if (head.contentLength > options_.maxReleaseBytes) return std::string("the file is too large");
        return std::string();
      },
      [&](std::string_view chunk) {
        received += static_cast<std::int64_t>(chunk.size());
        if (received > options_.maxReleaseBytes) return std::string("the file is too large");
        if (!util::writeAll(download.fd(), chunk)) return util::osError("write", download.path());
        // Hashed as it is written, so the file need not be read a second time.
        digest.add(chunk);
        return std::string();
      });
  if (!fetched.ok) return failure("cannot download " + releaseUrl + ": " + fetched.error);
  if (digest.hex() != *expected) {
    return failure("the download of " + releaseUrl + " does not match its SHA-256 checksum");
  }
  if (const std::string closed = download.finish(); !closed.empty()) return failure(closed);

  const auto fresh = runVersion(download.path(), options_.smokeTimeLimit, error);
  if (!fresh) return failure("the downloaded yt-dlp is refused: " + error);
  std::string ignored;
  // A tool that is missing or does not run gives no version, and the new file is then installed
  // without a comparison.
  if (const auto current = runVersion(files_.tool, options_.smokeTimeLimit, ignored)) {
    // Never go back to an older release (a stale mirror, a channel pointed elsewhere).
    if (compareVersions(fresh->numbers, current->numbers) <= 0) return {Outcome::upToDate, current->version, ""};
  }

  // A hard link gives the installed file a second name while the tool's own path stays in place,
  // so there is no moment without a tool. link fails if the target name exists, hence the unlink
  // before it.
  if (exists(files_.tool)) {
    ::unlink(files_.previous.c_str());
    if (::link(files_.tool.c_str(), files_.previous.c_str()) != 0) {
      return failure("cannot keep the installed yt-dlp: " + util::osError("link", files_.previous));
    }
  }
  if (::rename(download.path().c_str(), files_.tool.c_str()) != 0) {
    return failure("cannot install the new yt-dlp: " + util::osError("rename", download.path()));
  }
  // The download's name is gone after the rename, so the destructor has nothing left to remove.
  download.keep();
  return {Outcome::installed, fresh->version, ""};
}

// The rename uses up the previous file, so the next check finds none and skips the trial run in
// checkLocked. This takes no lock itself; checkLocked calls it with the lock held.
std::string ToolUpdater::restorePrevious() {
  if (::rename(files_.previous.c_str(), files_.tool.c_str()) != 0) {
    return "cannot restore the previous yt-dlp: " + util::osError("rename", files_.previous);
  }
  return "";
}

std::string describe(const Report& report) {
  switch (report.outcome) {
    case Outcome::notDue:
      return "yt-dlp was checked less than a day ago";
    case Outcome::busy:
      return "yt-dlp is being checked by another process";
    case Outcome::upToDate:
      return "yt-dlp is up to date";
    case Outcome::installed:
      return "yt-dlp updated to " + report.version;
    case Outcome::restored:
      return "yt-dlp went back to " + report.version + " (the updated one fails: " + report.detail + ")";
    case Outcome::failed:
      return "yt-dlp update check failed: " + report.detail;
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// An empty channel turns the check off just as an empty tool does. The strings move into the
// thread because it outlives this call. If the process ends during a check, the system drops the
// lock and the next check that runs removes the partial download.
void startDailyCheck(std::string tool, std::string channel) {
  if (tool.empty() || channel.empty()) return;
  std::thread([tool = std::move(tool), channel = std::move(channel)] {
    ToolUpdater(tool, channel).checkIfDue(std::chrono::system_clock::now());
  }).detach();
}

}  // namespace kelvo::ytdlp_update
