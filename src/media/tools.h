#pragma once
// Writes FFmpeg and yt-dlp from the asset set into the tool directory and
// publishes their paths.
#include <string>

#include "assets/asset_set.h"

namespace kelvo::media {

void getFFMPEG();                                    // walks the embedded asset set
void provisionTools(const assets::AssetSet& assets);  // the same walk over any set
std::string ffmpegPath();                             // "" until published
std::string ytdlpPath();

}  // namespace kelvo::media
