#pragma once
// Reads an HLS media playlist that can be fetched fragment by fragment and
// joined from disk: a finished one (its end marked), clear, each fragment a
// whole file. Anything else is left to FFmpeg, which reads such sources
// itself; a playlist that points outside http(s) or is too big is refused.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::media {

// Far beyond a real playlist: twelve hours of one-second fragments fit.
inline constexpr std::size_t kMostPlaylistBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMostFragments = 50'000;

struct HlsFragment {
  std::string url;       // absolute, http or https
  double seconds = 0;    // its EXTINF; 0 for the initialisation section
};

struct HlsMediaPlaylist {
  // The initialisation section (EXT-X-MAP) first when there is one, then the
  // media fragments in order: their bytes one after another make one file.
  std::vector<HlsFragment> fragments;
  double seconds = 0;
};

enum class PlaylistVerdict {
  fetchable,
  leftToFfmpeg,  // a master or live playlist, encryption, byte ranges, breaks in the stream
  refused,       // too big, too many fragments, or an address that is not http(s)
};

struct PlaylistReading {
  PlaylistVerdict verdict = PlaylistVerdict::leftToFfmpeg;
  std::string reason;  // why it is not fetchable
  HlsMediaPlaylist playlist;
};

// True when a body begins as a playlist does ("#EXTM3U", after an optional
// byte order mark and blank space).
bool looksLikePlaylist(std::string_view start);

// `baseUrl` is the address the playlist came from, after redirects: relative
// addresses in it are read against it.
PlaylistReading readMediaPlaylist(std::string_view text, const std::string& baseUrl);

}  // namespace kelvo::media
