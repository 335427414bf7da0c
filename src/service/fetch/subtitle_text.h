#pragma once
// Subtitles as the page shows them: WebVTT text. Other text formats are
// turned into WebVTT by FFmpeg.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::service::fetch {

// Whether `text` is already WebVTT: its first line (after an optional byte
// order mark) is "WEBVTT", alone or followed by a blank or tab and more.
bool isWebVtt(std::string_view text);

struct Conversion {
  bool ok = false;
  std::string vtt;    // the WebVTT text when ok
  std::string error;  // why not otherwise
};

struct ConversionLimits {
  std::string ffmpeg = "ffmpeg";  // a path, or a name looked up on PATH
  std::chrono::seconds timeLimit{30};
  std::size_t maxBytes = 0;       // of the WebVTT produced
  std::filesystem::path workDirectory;
};

// Converts subtitle text in any text format FFmpeg reads (SubRip, ASS, ...)
// to WebVTT. Only subtitle demuxers are allowed to read it and only the one
// local file, so a playlist posing as a subtitle cannot make FFmpeg open
// other files or addresses.
Conversion convertToWebVtt(std::string_view subtitle, const ConversionLimits& limits);

}  // namespace kelvo::service::fetch
