#pragma once
#include <chrono>
#include <string>
#include <string_view>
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

// What FFmpeg reads from a stream's head: its length in seconds and the
// height of its tallest video picture; 0 where it could not tell.
struct MediaFacts {
  double duration = 0;
  int height = 0;
};

// FFmpeg (`ffmpeg`) opening the network stream `url` as the download would
// (same protocols, time-out and headers), reading no further than its head;
// all zeros when it fails or `deadline` passes first.
MediaFacts readMediaFacts(const std::string& ffmpeg, const std::string& url, const std::string& referer,
                          std::chrono::steady_clock::time_point deadline);

// The facts in FFmpeg's description of its inputs (its standard error).
MediaFacts mediaFactsFrom(std::string_view ffmpegOutput);

}  // namespace kelvo::media
