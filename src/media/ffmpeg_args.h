#pragma once
// FFmpeg argument lists of the download, merge and conversion jobs.
#include <optional>
#include <string>
#include <vector>

#include "media/stall_limit.h"

namespace kelvo::media {

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0";

// FFmpeg flushes its progress lines at once only with this set.
inline constexpr const char* kFfmpegEnvironment = "FFMPEG_FORCE_FLUSH=1";

// The only protocols a network input may use (a link from a remote service
// must not reach local files or other local services), and a local input's.
inline constexpr const char* kNetworkProtocols = "http,https,tcp,tls";
inline constexpr const char* kLocalProtocols = "file";

struct ComposeSettings {
  std::string threads;  // download_threads
  std::string vcodec;
  std::string acodec;
  long readTimeoutSeconds = kStallSeconds;  // an input silent for this long fails the job
  // "http://127.0.0.1:PORT": every connection of the inputs (playlists and
  // their segments included) goes through this proxy; "" connects directly.
  std::string httpProxy{};
};

// The streams that go into the file, by their place in FFmpeg's list of an
// input's streams (a DASH manifest lists each of its renditions as a stream):
// the video from the video input; the audio from the audio input when there is
// one, else from the video input. Without a video choice FFmpeg takes its own
// (the tallest video and the best audio); with one and no audio choice, the
// audio input's first audio stream, if any.
struct StreamChoice {
  std::optional<int> video;
  std::optional<int> audio;
  bool operator==(const StreamChoice&) const = default;
};

// Past any list of streams a real source has; a choice beyond it is not one.
inline constexpr int kMostStreamIndex = 9999;

// True when every chosen index lies in 0..kMostStreamIndex and an audio choice
// comes with a video choice.
bool validChoice(const StreamChoice& streams);

// A stream index written in decimal digits only into `index` ("" is no
// choice); false, leaving `index` alone, for any other text or one past kMostStreamIndex.
bool readStreamIndex(const std::string& text, std::optional<int>& index);

// "<dir>/<jobId>_<key>.mp4", nothing of the parts changed.
std::string composeOutputPath(const std::string& dir, const std::string& jobId, const std::string& key);
// "<dir>/<jobId>_convert.mp4"
std::string convertOutputPath(const std::string& dir, const std::string& jobId);

// One input block per URL (the audio block only when `audioUrl` is not empty;
// "-headers" only with a referer), each limited to the network protocols and
// given a read time-out; then the chosen streams ("-map"), codecs, progress on standard output and the
// output, written as MP4 whatever its name. `videoUrl` is used as given:
// unwrapping it is the caller's step. An input cut off mid-transfer is caught
// by the run (FfmpegWatch), not by "-xerror": that also stops FFmpeg at
// timestamps it mends by itself, such as the repeated first audio timestamp of
// an HLS rendition in MPEG-TS segments.
std::vector<std::string> composeArguments(const std::string& videoUrl, const std::string& audioUrl,
                                          const std::string& referer, const ComposeSettings& settings,
                                          const std::string& outputPath, const StreamChoice& streams = {});

// The same join of inputs already fetched to local files: limited to local
// files, and none of the network options.
std::vector<std::string> joinLocalArguments(const std::string& videoPath, const std::string& audioPath,
                                            const ComposeSettings& settings, const std::string& outputPath,
                                            const StreamChoice& streams = {});

// FFmpeg describing the network input `url` (opened as the download opens it)
// and stopping there, for its length and picture size.
std::vector<std::string> mediaFactsArguments(const std::string& url, const std::string& referer,
                                             const std::string& httpProxy = "");

// The local input limited to local files, re-encoded to H.264/AAC, written as MP4.
std::vector<std::string> convertArguments(const std::string& inputPath, const std::string& threads,
                                          const std::string& outputPath);

// True when a text holds a carriage return or a line feed: as a header value
// or a link it would add request headers of its own to FFmpeg's request.
bool breaksLines(const std::string& text);

// The program and its arguments joined by single blanks, as the debug log shows them.
std::string commandLineText(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvo::media
