/*
 * Manages a folder of finished files under random names. A writer reserves a name, fills the
 * partial path, then calls complete to rename it to its final name or discard to drop it. open
 * serves only final names that are within the retention time, and sweep removes expired files,
 * then the oldest finished ones while space is short. The folder itself is the only record, so
 * names and modification times carry all the state.
 */
#include "service/merge/finished_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "log/log.h"

namespace kelvo::service::merge {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::size_t kNameDigits = 32;

std::string randomHex() {
  unsigned char bytes[kNameDigits / 2];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled.
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0f];
  }
  return text;
}

std::string contentTypeOf(std::string_view name) {
  if (name.ends_with(".mp4")) return "video/mp4";
  if (name.ends_with(".m4a")) return "audio/mp4";
  if (name.ends_with(".webm")) return "video/webm";
  return "application/octet-stream";
}

}  // namespace

// Names come from requests and are joined to the folder's path, so this check keeps out slashes,
// ".." and the partial files, whose names start with a dot.
bool isFinishedFileName(std::string_view name) {
  // 32 digits, a dot and an extension of 1 to 5 characters: lengths 34 to 38.
  if (name.size() < kNameDigits + 2 || name.size() > kNameDigits + 6) return false;
  for (std::size_t i = 0; i < kNameDigits; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name[kNameDigits] != '.') return false;
  for (std::size_t i = kNameDigits + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

FinishedFiles::FinishedFiles(FinishedFilesSettings settings) : settings_(std::move(settings)) {
  fs::create_directories(settings_.folder);
  // Applied to a folder that already exists as well, replacing whatever access it granted to
  // others.
  fs::permissions(settings_.folder, fs::perms::owner_all, fs::perm_options::replace);
}

// Only makes up names; nothing is created on disk. The extension must bring its dot and fit
// isFinishedFileName, as ".mp4" does, or the completed file can be neither opened nor swept.
FinishedFiles::Reservation FinishedFiles::reserve(std::string_view extension) const {
  const std::string name = randomHex() + std::string(extension);
  return Reservation{name, settings_.folder / (std::string(kPartialPrefix) + name), settings_.folder / name};
}

bool FinishedFiles::complete(const Reservation& reservation) const {
  std::error_code error;
  // Both paths lie in the same folder, so the rename is one atomic step and readers never see a
  // half-written file under its final name. It keeps the modification time, so retention runs from
  // the last write.
  fs::rename(reservation.partialPath, reservation.finalPath, error);
  if (error) {
    log::error("merge: cannot publish " + reservation.finalPath.string() + ": " + error.message());
    discard(reservation);
    return false;
  }
  return true;
}

void FinishedFiles::discard(const Reservation& reservation) const {
  std::error_code ignored;
  fs::remove(reservation.partialPath, ignored);
}

std::optional<FinishedFiles::OpenFile> FinishedFiles::open(std::string_view name) const {
  if (!isFinishedFileName(name)) return std::nullopt;
  const fs::path path = settings_.folder / std::string(name);
  // O_NOFOLLOW refuses a symbolic link under a finished name, which could otherwise lead out of
  // the folder. O_CLOEXEC keeps the descriptor from programs this process starts.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Expired but not yet swept: gone as far as clients are concerned.
  std::error_code error;
  // The age is read by path after the open, so a file swept in between gives an error and counts
  // as gone. Once returned, the descriptor stays readable even if a sweep removes the name.
  const auto written = fs::last_write_time(path, error);
  if (error || written + settings_.retention < Clock::now()) return std::nullopt;
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(status.st_size), contentTypeOf(name)};
}

bool FinishedFiles::contains(std::string_view name) const { return open(name).has_value(); }

std::size_t FinishedFiles::sweep(Clock::time_point now) const {
  struct Kept {
    fs::path path;
    Clock::time_point written;
  };
  std::vector<Kept> kept;
  std::size_t removed = 0;
  std::error_code error;
  // Advanced with the form that reports through `error`: the throwing `++`
  // of a range-for would end the process from the sweeper's thread when a
  // listing fails half-way (a folder on a network share going away).
  for (fs::directory_iterator it(settings_.folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    const bool partial = name.starts_with(kPartialPrefix);
    if (!partial && !isFinishedFileName(name)) continue;  // not ours
    std::error_code statError;
    const auto written = fs::last_write_time(entry.path(), statError);
    if (statError) continue;
    // A partial file still being written is younger than any retention worth setting.
    if (written + settings_.retention < now) {
      // remove returns false for a file that is already gone, so one taken by another sweep is not
      // counted.
      if (fs::remove(entry.path(), statError)) ++removed;
    } else if (!partial) {
      // Partial files stay off this list, so a shortage of space does not delete one that is still
      // being written.
      kept.push_back({entry.path(), written});
    }
  }
  if (error) log::error("merge: cannot list " + settings_.folder.string() + ": " + error.message());

  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.written < b.written; });
  for (const auto& file : kept) {
    // Asked again before each removal, oldest first, so no more files go than the shortage needs.
    if (!underFloor()) break;
    std::error_code removeError;
    if (fs::remove(file.path, removeError)) ++removed;
  }
  return removed;
}

std::uint64_t FinishedFiles::freeBytes() const {
  struct statvfs status {};
  if (::statvfs(settings_.folder.c_str(), &status) != 0) return 0;
  // f_bavail leaves out blocks reserved for the superuser. It is widened before multiplying so
  // that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

}  // namespace kelvo::service::merge
