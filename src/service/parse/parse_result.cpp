#include "service/parse/parse_result.h"

#include <algorithm>
#include <vector>

#include "service/input/client_json.h"
#include "service/parse/merge_params.h"
#include "util/base64.h"
#include "util/text.h"

namespace kelvo::service::parse {
namespace {

using Json = nlohmann::json;

// Deeper than any description yt-dlp writes (formats, their headers and
// fragments nest a handful of levels).
constexpr std::size_t kMostToolNesting = 512;

std::string text(const Json& record, const char* field) {
  const auto found = record.find(field);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool isWebAddress(const std::string& address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// FFmpeg reads these from the one address yt-dlp gives; fragmented DASH and
// the like need yt-dlp's own downloader and are left out.
bool fetchableFromOneAddress(const Json& format) {
  if (!isWebAddress(text(format, "url"))) return false;
  const std::string protocol = text(format, "protocol");
  return protocol.empty() || protocol == "http" || protocol == "https" || protocol == "m3u8" ||
         protocol == "m3u8_native";
}

// yt-dlp writes "none" for a stream it knows is absent and leaves the codec out
// (or null) when it does not know; an unknown codec counts as present.
bool codecAbsent(const Json& format, const char* field) { return text(format, field) == "none"; }

bool hasVideo(const Json& format) {
  return !codecAbsent(format, "vcodec") && text(format, "video_ext") != "none";
}
bool isAudioOnly(const Json& format) { return codecAbsent(format, "vcodec") && !codecAbsent(format, "acodec"); }
bool isVideoOnly(const Json& format) { return hasVideo(format) && codecAbsent(format, "acodec"); }

std::string videoExtension(const Json& format) {
  const std::string ext = text(format, "video_ext");
  return ext.empty() ? text(format, "ext") : ext;
}

int height(const Json& format) {
  const auto found = format.find("height");
  if (found == format.end() || !found->is_number()) return 0;
  return found->get<int>();
}

// Characters that would break the merge request's query or the file name the
// desktop program builds from the key.
std::string safeKey(std::string key) {
  for (char& c : key) {
    if (c == '/' || c == '\\' || c == '&' || c == '#' || c == '?' || c == '%') c = '-';
  }
  return key;
}

// The last audio-only format yt-dlp lists (it lists them worst first), an M4A
// one when there is any, since it goes into an MP4 file unchanged.
const Json* bestAudio(const Json& formats) {
  const Json* anyAudio = nullptr;
  const Json* m4a = nullptr;
  for (const auto& format : formats) {
    if (!format.is_object() || !isAudioOnly(format) || !fetchableFromOneAddress(format)) continue;
    anyAudio = &format;
    if (text(format, "audio_ext") == "m4a" || text(format, "ext") == "m4a") m4a = &format;
  }
  return m4a ? m4a : anyAudio;
}

// Keys in the order first added; a later format under a key replaces the earlier.
class QualityTable {
 public:
  void put(const std::string& key, const Json* format) {
    for (auto& row : rows_) {
      if (row.first == key) {
        row.second = format;
        return;
      }
    }
    rows_.emplace_back(key, format);
  }
  bool anyKeyInside(const std::string& key) const {
    for (const auto& row : rows_) {
      if (key.find(row.first) != std::string::npos) return true;
    }
    return false;
  }
  const std::vector<std::pair<std::string, const Json*>>& rows() const { return rows_; }

 private:
  std::vector<std::pair<std::string, const Json*>> rows_;
};

QualityTable qualityTable(const Json& formats) {
  QualityTable table;
  for (const auto& format : formats) {
    if (format.is_object() && hasVideo(format) && fetchableFromOneAddress(format) && videoExtension(format) == "mp4") {
      table.put(qualityKey(format), &format);
    }
  }
  for (const auto& format : formats) {
    if (!format.is_object() || !hasVideo(format) || !fetchableFromOneAddress(format) ||
        videoExtension(format) == "mp4") {
      continue;
    }
    const std::string key = qualityKey(format);
    if (!table.anyKeyInside(key)) table.put(key, &format);
  }
  return table;
}

// The table's rows, best first: by picture height, the tallest first; rows
// whose height is not known after those, in the order they were added.
std::vector<std::pair<std::string, const Json*>> bestFirst(const QualityTable& table) {
  std::vector<std::pair<std::string, const Json*>> rows = table.rows();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return height(*a.second) > height(*b.second); });
  return rows;
}

// A record without a format list is itself the one format.
Json formatsOf(const Json& record) {
  const auto listed = record.find("formats");
  return listed != record.end() && listed->is_array() && !listed->empty() ? *listed : Json::array({record});
}

// A referer yt-dlp says the streams need; one that could end the header line is dropped.
std::string refererOf(const Json& format) {
  const auto headers = format.find("http_headers");
  if (headers == format.end() || !headers->is_object()) return "";
  const std::string referer = text(*headers, "Referer");
  return referer.find_first_of("\r\n") == std::string::npos ? referer : "";
}

// Manifests that FFmpeg reads whole (fragmented DASH), when nothing else can
// be offered: the manifest's address, the best height yt-dlp knows of and the
// referer its streams need; an empty address when there is none.
struct Manifest {
  std::string address;
  int best = 0;
  std::string referer;
};
Manifest manifestOf(const Json& formats) {
  Manifest manifest;
  for (const auto& format : formats) {
    if (!format.is_object() || text(format, "protocol") != "http_dash_segments" || !hasVideo(format)) continue;
    const std::string address = text(format, "manifest_url");
    if (!isWebAddress(address)) continue;
    if (manifest.address.empty() || height(format) >= manifest.best) manifest = {address, height(format), refererOf(format)};
  }
  return manifest;
}

// One rendition of a manifest as FFmpeg lists its streams: the picture height
// and the streams to map.
struct Rendition {
  int height = 0;
  media::StreamChoice streams;
};

// Per picture height, tallest first, the video stream of the highest bitrate
// (the first listed among equals), with the audio of its own Representation
// where it has one, else the manifest's audio of the highest bitrate, else none.
std::vector<Rendition> renditionsOf(const std::vector<media::StreamFacts>& streams) {
  const media::StreamFacts* bestAudio = nullptr;
  for (const auto& stream : streams) {
    if (!stream.video && (!bestAudio || stream.bitrate > bestAudio->bitrate)) bestAudio = &stream;
  }
  std::vector<const media::StreamFacts*> chosen;
  for (const auto& stream : streams) {
    if (!stream.video || stream.height <= 0) continue;
    const auto same = std::find_if(chosen.begin(), chosen.end(), [&](const auto* c) { return c->height == stream.height; });
    if (same == chosen.end()) {
      chosen.push_back(&stream);
    } else if (stream.bitrate > (*same)->bitrate) {
      *same = &stream;
    }
  }
  std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) { return a->height > b->height; });
  std::vector<Rendition> renditions;
  for (const auto* video : chosen) {
    const media::StreamFacts* audio = bestAudio;
    for (const auto& stream : streams) {
      if (!stream.video && !video->id.empty() && stream.id == video->id) {
        audio = &stream;
        break;
      }
    }
    Rendition rendition{video->height, {video->index, std::nullopt}};
    if (audio) rendition.streams.audio = audio->index;
    renditions.push_back(rendition);
  }
  return renditions;
}

std::string heightKey(int h) { return std::to_string(h) + "p"; }

bool isSubtitleFormat(const std::string& ext) {
  return ext == "vtt" || ext == "srt" || ext == "ass" || ext == "ssa" || ext == "ttml" || ext == "dfxp";
}

// One entry per language: its WebVTT file, else the first other subtitle file,
// which the service's subtitle address answers converted to WebVTT.
nlohmann::ordered_json subtitles(const Json& record) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  const auto found = record.find("subtitles");
  if (found == record.end() || !found->is_object()) return result;
  for (const auto& [language, list] : found->items()) {
    if (!list.is_array()) continue;
    const Json* chosen = nullptr;
    for (const auto& entry : list) {
      if (!entry.is_object() || !isWebAddress(text(entry, "url")) || !isSubtitleFormat(text(entry, "ext"))) continue;
      if (!chosen || (text(entry, "ext") == "vtt" && text(*chosen, "ext") != "vtt")) chosen = &entry;
    }
    if (!chosen) continue;
    const std::string name = text(*chosen, "name");
    nlohmann::ordered_json entry;
    entry["ext"] = "vtt";
    entry["name"] = name.empty() ? language : name;
    entry["url"] = text(*chosen, "url");
    result[language] = nlohmann::ordered_json::array({entry});
  }
  return result;
}

}  // namespace

std::optional<nlohmann::json> probeRecordFrom(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = util::trimmed(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.starts_with('{')) continue;
    // yt-dlp writes what a site gave it: read with a bound on nesting like
    // any other outside JSON, generous for its own few levels.
    auto read = input::parseClientJson(line, kMostToolNesting);
    if (read && read->is_object()) return *std::move(read);
  }
  return std::nullopt;
}

std::string qualityKey(const nlohmann::json& format) {
  const std::string note = text(format, "format_note");
  const int h = height(format);
  // A note that does not mention a known height names the delivery ("DASH
  // video"), not the quality, and would put every height under one key.
  if (!note.empty() && (h <= 0 || note.find(std::to_string(h)) != std::string::npos)) return safeKey(note);
  if (h > 0) return std::to_string(h) + "p";
  return safeKey(text(format, "format_id"));
}

std::optional<ChosenStream> chosenStream(const nlohmann::json& record) {
  const Json formats = formatsOf(record);
  const auto rows = bestFirst(qualityTable(formats));
  if (!rows.empty()) {
    const Json& format = *rows.front().second;
    return ChosenStream{text(format, "url"), refererOf(format), height(format) > 0};
  }
  const Manifest manifest = manifestOf(formats);
  if (manifest.address.empty()) return std::nullopt;
  return ChosenStream{manifest.address, manifest.referer, manifest.best > 0, true};
}

nlohmann::ordered_json buildParseResult(const nlohmann::json& record, const std::string& publicBase,
                                        const LinkSigner& signer, const media::MediaFacts& facts) {
  const Json formats = formatsOf(record);
  const Json* audio = bestAudio(formats);
  nlohmann::ordered_json video = nlohmann::ordered_json::object();
  const auto rows = bestFirst(qualityTable(formats));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, format] = rows[i];
    // The first row is the stream FFmpeg read: named by the height it saw
    // where yt-dlp knew none (a plain file on a web server).
    const bool namedByFacts = i == 0 && height(*format) <= 0 && facts.height > 0 && !video.contains(heightKey(facts.height));
    const std::string name = namedByFacts ? heightKey(facts.height) : key;
    if (isVideoOnly(*format) && audio) {
      video[name] = mergeLinkText(publicBase, MergeParams{text(*format, "url"), text(*audio, "url"), refererOf(*format)},
                                  signer);
    } else {
      video[name] = text(*format, "url");
    }
  }
  if (video.empty()) {
    const Manifest manifest = manifestOf(formats);
    // Each rendition FFmpeg listed is a merge link naming its streams in the
    // manifest; without that list (FFmpeg could not read it in time), the
    // manifest itself, FFmpeg then taking its best video and audio.
    const auto renditions = manifest.address.empty() ? std::vector<Rendition>() : renditionsOf(facts.streams);
    for (const auto& rendition : renditions) {
      video[heightKey(rendition.height)] =
          mergeLinkText(publicBase, MergeParams{manifest.address, "", manifest.referer, rendition.streams}, signer);
    }
    const int named = manifest.best > 0 ? manifest.best : facts.height;
    if (video.empty() && !manifest.address.empty()) {
      video[named > 0 ? heightKey(named) : std::string("auto")] = manifest.address;
    }
  }

  const std::string thumbnail = text(record, "thumbnail");
  const auto duration = record.find("duration");
  std::string title = text(record, "title");
  if (title.empty()) title = text(record, "id");

  nlohmann::ordered_json result;
  result["title"] = title;
  result["cover"] = thumbnail.empty() ? std::string() : publicBase + "/dimg?url=" + util::base64Encode(thumbnail);
  // As yt-dlp gives it (a whole or a fractional number of seconds), else as
  // FFmpeg read it from the stream; left out when neither knows, since the
  // page would show a length of 0 as if it were one.
  if (duration != record.end() && duration->is_number() && duration->get<double>() > 0) {
    result["duration"] = *duration;
  } else if (facts.duration > 0) {
    result["duration"] = facts.duration;
  }
  result["subtitles"] = subtitles(record);
  result["video"] = std::move(video);
  result["play_url"] = "";
  return result;
}

}  // namespace kelvo::service::parse
