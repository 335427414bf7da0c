#pragma once
// A stream served as fragments (an HLS media playlist's, or a DASH
// representation's), listed so that their bytes laid end to end make one
// playable file: an initialisation section first when there is one.
#include <cstddef>
#include <string>
#include <vector>

namespace kelvo::media {

struct Fragment {
  std::string url;     // absolute, http or https
  double seconds = 0;  // its length in time; 0 for an initialisation section
};

struct FragmentList {
  std::vector<Fragment> fragments;
  double seconds = 0;
};

// What a playlist or manifest may hold, far beyond a real one: twelve hours of one-second fragments fit.
inline constexpr std::size_t kMostPlaylistBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMostFragments = 50'000;

enum class PlaylistVerdict {
  fetchable,
  leftToFfmpeg,  // e.g. live, encrypted, several renditions to choose from
  refused,       // too big, too many fragments, or an address that is not http(s)
};

struct PlaylistReading {
  PlaylistVerdict verdict = PlaylistVerdict::leftToFfmpeg;
  std::string reason;  // why it is not fetchable
  FragmentList playlist;
};

}  // namespace kelvo::media
