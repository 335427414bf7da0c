#pragma once
// Turns yt-dlp's description of a video into the parse result the page shows:
// `title`, `cover`, `duration`, `subtitles`, `video` (quality key -> link text)
// and `play_url`, in that order.
//
// Quality keys follow the page's own table for links it probes itself: MP4
// formats first (a later format under the same key replaces the stream), then
// the other containers unless an existing key occurs inside theirs. The rows
// then stand best first (tallest picture first, rows of unknown height last).
// A format that holds video and audio becomes a plain download link; a
// video-only one, joined with the best audio-only format, becomes a signed
// merge link. A DASH manifest in segments (which only FFmpeg reads whole)
// offered alone gives one signed merge link per height among the streams
// FFmpeg listed in it, naming the streams to take.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/probe.h"
#include "service/parse/link_signer.h"

namespace kelvo::service::parse {

// The first line of yt-dlp's output that is a JSON record (its warnings share
// the stream); nothing when there is none.
std::optional<nlohmann::json> probeRecordFrom(std::string_view output);

// A format's quality key: its note when that names a quality, else its height
// ("720p"), else its format id.
std::string qualityKey(const nlohmann::json& format);

// The stream behind the result's first row, which FFmpeg can read for what
// yt-dlp left out; nothing when the record offers no row.
struct ChosenStream {
  std::string url;
  std::string referer;
  bool heightKnown = false;
  // A manifest of renditions: its rows need FFmpeg's list of its streams.
  bool streamsNeeded = false;
};
std::optional<ChosenStream> chosenStream(const nlohmann::json& record);

// `publicBase`: the service's own origin, for merge links and the cover proxy.
// `facts`: what FFmpeg read from the chosen stream, for the duration and the
// first row's name where the record has none, and a manifest's renditions. The `video` map is empty when
// no format can be fetched from one address.
nlohmann::ordered_json buildParseResult(const nlohmann::json& record, const std::string& publicBase,
                                        const LinkSigner& signer, const media::MediaFacts& facts = {});

}  // namespace kelvo::service::parse
