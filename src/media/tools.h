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
// The same walk over any set: prepares the tool folder (ends the process when
// it cannot be made private), sweeps stale partial files, then writes.
void provisionTools(const assets::AssetSet& assets);
// The same walk publishing into `slots` instead of the process-wide paths.
void provisionTools(const assets::AssetSet& assets, ToolSlots& slots);
std::string ffmpegPath();                             // "" until published
std::string ytdlpPath();

// The tools' folder, private to the user: "$XDG_RUNTIME_DIR/kelvo" when that
// variable names an absolute path, else "$HOME/.cache/kelvo". Not the shared
// temporary folder, where another user could plant a program of that name.
std::string toolDirectory();

// Makes `path` a folder of mode 0700 (its missing parent too) and checks that
// it is one and belongs to this user. Returns "" or why it may not be used.
std::string preparePrivateFolder(const std::string& path);

// Removes half-written tools ("<name>.partial-<pid>") whose writing process
// has ended, as a crash or power loss during provisioning leaves them.
void sweepPartialTools(const std::string& folder);
// The tool file `name` in the tool directory, written from the asset at
// `assetPath` unless a file of that name exists. Ends the process on failure.
std::string createTempFFmpeg(const assets::AssetSet& assets, const std::string& assetPath, const std::string& name);
std::string createTempFFmpeg(const std::string& assetPath, const std::string& name);

// True when the path's status can be read.
bool IsFileExist(const std::string& path);

}  // namespace kelvo::media
