#pragma once

namespace kelvo::media {

// A transfer that sends nothing for this long is given up.
inline constexpr long kStallSeconds = 60;

}  // namespace kelvo::media
