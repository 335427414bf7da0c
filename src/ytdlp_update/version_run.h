#pragma once
// Runs a yt-dlp file with "--version": the smoke test of a download, and how
// the updater learns which version a file is.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::ytdlp_update {

struct VersionRun {
  std::string version;                // the trimmed output
  std::vector<unsigned long> numbers;  // its parts
};

// The version `tool` reports, or nothing with `error` set when it does not
// start, fails, prints no version text or outlives `timeLimit` (then it is
// killed with everything it started).
std::optional<VersionRun> runVersion(const std::string& tool, std::chrono::seconds timeLimit, std::string& error);

}  // namespace kelvo::ytdlp_update
