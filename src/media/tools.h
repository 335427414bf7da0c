#pragma once
// Writes FFmpeg and yt-dlp from the asset set into the tool directory and
// publishes their paths.
#include <mutex>
#include <string>

#include "assets/asset_set.h"

namespace kelvo::media {

// One published tool path: empty until set, set at most once, read whole.
class ToolSlot {
 public:
  void publish(const std::string& path);  // ignored once a path is set
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string path_;
};

struct ToolSlots {
  ToolSlot ffmpeg;
  ToolSlot ytdlp;
};

void getFFMPEG();                                    // walks the embedded asset set
void provisionTools(const assets::AssetSet& assets);  // the same walk over any set
// The same walk publishing into `slots` instead of the process-wide paths.
void provisionTools(const assets::AssetSet& assets, ToolSlots& slots);
std::string ffmpegPath();                             // "" until published
std::string ytdlpPath();

// TMPDIR when set and not empty, else "/tmp".
std::string toolDirectory();
// The tool file `name` in the tool directory, written from the asset at
// `assetPath` unless a file of that name exists. Ends the process on failure.
std::string createTempFFmpeg(const assets::AssetSet& assets, const std::string& assetPath, const std::string& name);
std::string createTempFFmpeg(const std::string& assetPath, const std::string& name);

// True when the path's status can be read.
bool IsFileExist(const std::string& path);

}  // namespace kelvo::media
