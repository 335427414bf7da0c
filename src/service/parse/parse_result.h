#pragma once
// Turns yt-dlp's description of a video into the parse result the page shows:
// `title`, `cover`, `duration`, `subtitles`, `video` (quality key -> link text)
// and `play_url`, in that order.
//
// Quality keys and their order follow the page's own table for links it probes
// itself: MP4 formats first (a later format under the same key replaces the
// stream but keeps the place), then the other containers unless an existing
// key occurs inside theirs. A format that holds video and audio becomes a plain
// download link; a video-only one, joined with the best audio-only format,
// becomes a signed merge link.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/parse/link_signer.h"

namespace kelvo::service::parse {

// The first line of yt-dlp's output that is a JSON record (its warnings share
// the stream); nothing when there is none.
std::optional<nlohmann::json> probeRecordFrom(std::string_view output);

// A format's quality key: its note when that names a quality, else its height
// ("720p"), else its format id.
std::string qualityKey(const nlohmann::json& format);

// `publicBase`: the service's own origin, for merge links and the cover proxy.
// The `video` map is empty when no format can be fetched from one address.
nlohmann::ordered_json buildParseResult(const nlohmann::json& record, const std::string& publicBase,
                                        const LinkSigner& signer);

}  // namespace kelvo::service::parse
