#pragma once
// Reads an HLS media playlist that can be fetched fragment by fragment and
// joined from disk: a finished one (its end marked), clear, each fragment a
// whole file. Anything else is left to FFmpeg, which reads such sources
// itself; a playlist that points outside http(s) or is too big is refused.
#include <string>
#include <string_view>

#include "media/fragment_list.h"

namespace kelvo::media {

// True when a body begins as a playlist does ("#EXTM3U", after an optional
// byte order mark and blank space).
bool looksLikePlaylist(std::string_view start);

// `baseUrl` is the address the playlist came from, after redirects: relative
// addresses in it are read against it.
PlaylistReading readMediaPlaylist(std::string_view text, const std::string& baseUrl);

}  // namespace kelvo::media
