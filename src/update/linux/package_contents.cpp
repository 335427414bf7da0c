/*
 * Tries a package out by unpacking it: a scratch folder is made, unzip fills it, and the expected
 * program is looked up in the result. A step that fails returns its reason at once, and the
 * scratch folder's destructor clears up on each way out.
 */
#include "update/linux/package_contents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "process/process.h"
#include "util/posix_io.h"

namespace kelvo::update {
namespace {

// After construction exactly one of path() and error() is non-empty, so check error() first.
// Copying is barred because each copy would delete the same folder.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::error_code failure;
    const auto base = std::filesystem::temp_directory_path(failure);
    std::string pattern = ((failure ? std::filesystem::path("/tmp") : base) / "kelvo-update-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable string; the folder it makes is
    // open to this user only.
    if (::mkdtemp(pattern.data())) {
      path_ = pattern;
    } else {
      error_ = util::osError("mkdtemp", pattern);
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// Trailing line ends go first, or "a\nb\n" would give "" instead of "b".
std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto start = text.find_last_of('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

std::string checkPackageContents(const std::string& packageFile, const std::string& executableName) {
  const ScratchFolder scratch;
  if (!scratch.error().empty()) return scratch.error();

  process::Command unzip;
  unzip.program = "unzip";
  unzip.searchPath = true;
  unzip.args = {"-qq", "-o", packageFile, "-d", scratch.path()};
  unzip.output = process::OutputMode::merged;
  process::StartError startError;
  const auto child = process::ChildProcess::start(unzip, startError);
  if (!child) return "unzip cannot start: " + startError.message;
  const util::UniqueFd output = child->takeStdout();
  // The output of a failed unzip, so the reason reaches the console line.
  const std::string said = output ? util::readAll(output.get()) : std::string();
  // Waits only after the output has been read to its end: a child blocked on a full pipe would
  // never exit.
  const process::ExitStatus status = child->wait();
  if (!status.success()) {
    const std::string detail = lastLine(said);
    return "the package does not unpack (unzip " + status.describe() + (detail.empty() ? "" : ": " + detail) + ")";
  }

  const std::string unpacked = scratch.path() + "/" + executableName;
  struct stat info {};
  // lstat does not follow links, so a symbolic link of that name is refused; one execute bit of
  // the three is enough.
  if (::lstat(unpacked.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) {
    return "the package holds no executable " + executableName;
  }
  return "";
}

}  // namespace kelvo::update
