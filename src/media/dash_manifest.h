#pragma once
// Reads a DASH manifest that can be fetched fragment by fragment and joined
// from disk: a static one with one period and one representation whose
// fragments a SegmentTemplate names ($Number$ or $Time$, with or without a
// SegmentTimeline). Anything else (live, encrypted, several renditions to
// choose from, SegmentBase or SegmentList) is left to FFmpeg; a manifest that
// points outside http(s) or lists too much is refused.
#include <string>
#include <string_view>

#include "media/fragment_list.h"

namespace kelvo::media {

// True when a body begins as markup does ("<", after an optional byte order mark and blank space).
bool looksLikeMarkup(std::string_view start);

// `baseUrl` is the address the manifest came from, after redirects.
PlaylistReading readDashManifest(std::string_view text, const std::string& baseUrl);

// An ISO 8601 duration as manifests write them ("PT1H2M3.5S", "P1DT2H"), in
// seconds; -1 for anything else (years and months have no fixed length).
double isoDurationSeconds(std::string_view text);

}  // namespace kelvo::media
