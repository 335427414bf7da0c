#pragma once
// What a join's network input is, read from the start of its body: a media
// file to fetch by ranges, an HLS playlist or DASH manifest whose fragments
// are fetched one by one, or something FFmpeg is left to read itself.
#include <stop_token>
#include <string>
#include <vector>

#include "media/fragment_list.h"

namespace kelvo::media {

enum class InputKind {
  mediaFile,
  fragments,
  leftToFfmpeg,  // another kind of source, or one that did not answer as a file does
  refused,       // a playlist that may not be fetched (see readMediaPlaylist)
  silent,        // nothing came for the whole stall limit
  stopped,
};

struct InputReading {
  InputKind kind = InputKind::leftToFfmpeg;
  std::string reason;         // why it is left to FFmpeg or refused
  FragmentList playlist;  // fragments: what to fetch
};

struct ProbeSettings {
  long stallSeconds = 0;
  std::vector<std::string> headers;
  std::stop_token stop;
};

// Asks for `url` and reads no more of a media file than its first piece; a
// playlist or a manifest is read whole (up to kMostPlaylistBytes).
InputReading readInputKind(const std::string& url, const ProbeSettings& settings);

}  // namespace kelvo::media
