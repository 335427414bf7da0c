#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kelvo::media {

inline constexpr const char* kProbeTimedOut = "超时终止";
inline constexpr std::chrono::seconds kProbeTimeLimit{35};

// What a caller other than the desktop's bound method adds to a probe (the
// service, which runs it for strangers).
struct ProbeExtras {
  std::vector<std::string> options;  // yt-dlp options placed before the link
  // Output past this many bytes ends the run as a failure; 0: no limit.
  std::size_t outputLimit = 0;
};

// yt-dlp's output for `link` run by the `ytdlp` executable; "超时终止" when
// `timeLimit` has passed (the bound method gives kProbeTimeLimit); "" on failure.
std::string probeVideo(const std::string& ytdlp, const std::string& link, std::chrono::milliseconds timeLimit,
                       const ProbeExtras& extras = {});

// yt-dlp's arguments: the link is its own argument after "--", so that it is
// never read as an option nor wrapped in anything.
std::vector<std::string> probeArguments(const std::string& link, const std::vector<std::string>& options = {});

}  // namespace kelvo::media
