#pragma once
#include <string>

namespace kelvo::media {

// yt-dlp's output for `link`; "超时终止" on the deadline; "" on failure.
std::string parseYoutuVideo(const std::string& link);

}  // namespace kelvo::media
