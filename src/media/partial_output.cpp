/*
 * Gives a finished file its final name and clears away temporary ones. PublishingSink sits between
 * a job and the outer sink: the job reports the temporary path, the outer sink hears the final
 * one. The sweep goes by suffix alone and cannot tell a live job's file from an abandoned one,
 * which is why it must run before jobs do.
 */
#include "media/partial_output.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"

namespace kelvo::media {

std::string partialPathOf(const std::string& finalPath) { return finalPath + kPartialSuffix; }

PublishingSink::PublishingSink(const JobSink& sink, std::string finalPath)
    : sink_(sink), finalPath_(std::move(finalPath)) {}

void PublishingSink::success(const std::string& partialPath) const {
  // On POSIX a rename replaces an existing file at the final path in one step.
  if (std::rename(partialPath.c_str(), finalPath_.c_str()) != 0) {
    const std::string error = "rename " + partialPath + " " + finalPath_ + ": " + std::strerror(errno);
    log::error("Error renaming file:" + error);
    std::remove(partialPath.c_str());
    sink_.fail(error);
    return;
  }
  sink_.success(finalPath_);
}

void PublishingSink::fail(const std::string& error) const {
  std::error_code ignored;
  // No path comes with a failure, so the job must have written to exactly this derived name.
  std::filesystem::remove(partialPathOf(finalPath_), ignored);
  sink_.fail(error);
}

std::size_t removeLeftoverPartials(const std::string& folder) {
  namespace fs = std::filesystem;
  if (folder.empty()) return 0;
  std::size_t removed = 0;
  std::error_code error;
  // Advanced with the form that reports through `error`: a range-for's `++`
  // throws when a listing fails half-way, and this runs at start, outside
  // any handler.
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code ignored;
    // A folder that happens to carry the suffix is kept.
    if (!entry.path().filename().string().ends_with(kPartialSuffix) || !entry.is_regular_file(ignored)) continue;
    if (fs::remove(entry.path(), ignored)) {
      ++removed;
      log::write(log::Level::info, "removed the unfinished file " + entry.path().string());
    }
  }
  // A folder that does not exist has nothing to clear, so it earns no warning.
  if (error && error != std::errc::no_such_file_or_directory) {
    log::write(log::Level::warning, "cannot list " + folder + " for unfinished files: " + error.message());
  }
  return removed;
}

}  // namespace kelvo::media
