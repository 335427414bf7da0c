#pragma once

namespace kelvo::media {

// A source that sends nothing for this long is given up: the direct download's
// stall limit and the read time-out of FFmpeg's network inputs alike.
inline constexpr long kStallSeconds = 60;

}  // namespace kelvo::media
