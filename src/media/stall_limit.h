#pragma once

namespace kelvo::media {

// A source that sends nothing for this long is given up: the direct download's
// stall limit and the read time-out of FFmpeg's network inputs alike.
inline constexpr long kStallSeconds = 60;

// What a job writes when the download folder setting is empty: it never writes
// into the root of the file system instead.
inline constexpr const char* kNoDownloadFolder = "No download folder is set. Choose one in Settings.";

}  // namespace kelvo::media
