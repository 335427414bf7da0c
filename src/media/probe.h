#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "media/tool_output.h"

namespace kelvo::media {

inline constexpr const char* kProbeTimedOut = "超时终止";
inline constexpr std::chrono::seconds kProbeTimeLimit{35};

// What a caller other than the desktop's bound method adds to a probe (the
// service, which runs it for strangers).
struct ProbeExtras {
  std::vector<std::string> options;  // yt-dlp options placed before the link
  // Output past this many bytes ends the run as a failure; 0: no limit.
  std::size_t outputLimit = 0;
  // "http://127.0.0.1:PORT": the only way yt-dlp may reach the network; "" as configured.
  std::string proxy;
  // Requested, it ends the run at once, as a failure.
  std::stop_token stop{};
};

// yt-dlp's output for `link` run by the `ytdlp` executable; "超时终止" when
// `timeLimit` has passed (the bound method gives kProbeTimeLimit); "" on failure.
// With a `proxy` ("http://127.0.0.1:PORT") every connection yt-dlp makes goes
// through it, whatever the environment's proxy variables say.
std::string probeVideo(const std::string& ytdlp, const std::string& link, std::chrono::milliseconds timeLimit,
                       const ProbeExtras& extras = {});

// yt-dlp's arguments: the link is its own argument after "--", so that it is
// never read as an option nor wrapped in anything.
std::vector<std::string> probeArguments(const std::string& link, const std::vector<std::string>& options = {});

// One stream of the first input as FFmpeg lists it: its index (what a
// StreamChoice names), its picture height (0 for audio or unknown), and what a
// DASH manifest says of its Representation: the `variant_bitrate` (bits per
// second, 0 when not given) and the `id` ("" when not given), which the
// streams of one Representation share.
struct StreamFacts {
  int index = 0;
  bool video = false;  // else audio; other kinds are not listed
  int height = 0;
  long long bitrate = 0;
  std::string id;
  bool operator==(const StreamFacts&) const = default;
};

// What FFmpeg reads from a stream's head: its length in seconds, the height of
// its tallest video picture (0 where it could not tell), and its video and audio streams.
struct MediaFacts {
  double duration = 0;
  int height = 0;
  std::vector<StreamFacts> streams{};
};

// FFmpeg (`ffmpeg`) opening the network stream `url` as the download would
// (same protocols, time-out and headers), reading no further than its head.
// A `proxy` as for probeVideo carries every connection FFmpeg makes.
// It starts at construction, so the caller can learn meanwhile whether it will
// want the facts at all; dropped before `facts` is asked, FFmpeg is stopped.
class MediaFactsRead {
 public:
  MediaFactsRead(const std::string& ffmpeg, const std::string& url, const std::string& referer,
                 const std::string& proxy = "");

  // Whether this is the read of `url` with `referer`.
  bool reads(const std::string& url, const std::string& referer) const { return url == url_ && referer == referer_; }

  // What FFmpeg read; all zeros when it failed, when `deadline` passed first,
  // or when asked again.
  MediaFacts facts(std::chrono::steady_clock::time_point deadline);

 private:
  std::string url_;
  std::string referer_;
  std::optional<ToolRun> run_;
};

// The same from start to end: all zeros when it fails or `deadline` passes first.
MediaFacts readMediaFacts(const std::string& ffmpeg, const std::string& url, const std::string& referer,
                          std::chrono::steady_clock::time_point deadline, const std::string& proxy = "");

// The facts in FFmpeg's description of its inputs (its standard error).
MediaFacts mediaFactsFrom(std::string_view ffmpegOutput);

}  // namespace kelvo::media
