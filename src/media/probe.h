#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace kelvo::media {

inline constexpr const char* kProbeTimedOut = "超时终止";
inline constexpr std::chrono::seconds kProbeTimeLimit{35};

// yt-dlp's output for `link` run by the `ytdlp` executable; "超时终止" when
// `timeLimit` has passed (the bound method gives kProbeTimeLimit); "" on failure.
// With a `proxy` ("http://127.0.0.1:PORT") every connection yt-dlp makes goes
// through it, whatever the environment's proxy variables say.
std::string probeVideo(const std::string& ytdlp, const std::string& link, std::chrono::milliseconds timeLimit,
                       const std::string& proxy = "");

// yt-dlp's arguments: the link is its own argument after "--", so that it is
// never read as an option nor wrapped in anything.
std::vector<std::string> probeArguments(const std::string& link);

}  // namespace kelvo::media
