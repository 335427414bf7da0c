#include "media/input_kind.h"

#include "media/dash_manifest.h"
#include "media/hls_playlist.h"
#include "net/http_client.h"

namespace kelvo::media {
namespace {

// The chunk handler's way of ending a transfer whose kind is known.
constexpr const char* kKindKnown = "the kind of input is known";
constexpr const char* kTooLarge = "the playlist is larger than it may be";
// Asked for first: enough to tell the kinds apart, and little of a media file fetched twice.
constexpr const char* kFirstBytes = "Range: bytes=0-4095";

enum class Seen { unknown, playlist, markup, media };

// From the first bytes that are not blank space (after an optional byte order mark).
Seen kindOfStart(std::string_view start) {
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  const auto first = start.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Seen::unknown;
  start.remove_prefix(first);
  if (looksLikeMarkup(start)) return Seen::markup;  // a DASH manifest, or a web page
  if (start.size() < 7) return std::string_view("#EXTM3U").starts_with(start) ? Seen::unknown : Seen::media;
  return looksLikePlaylist(start) ? Seen::playlist : Seen::media;
}

struct Reply {
  Seen seen = Seen::unknown;
  std::string body;
  std::string finalUrl;
  long status = 0;
  net::GetResult result;
};

// Reads the body until its kind is known; a playlist's or manifest's to its end.
Reply readStart(const std::string& url, const ProbeSettings& settings, bool firstBytesOnly) {
  net::GetOptions options;
  options.stallSeconds = settings.stallSeconds;
  options.stallMinBytesPerSecond = 1;
  options.headers = settings.headers;
  if (firstBytesOnly) options.headers.push_back(kFirstBytes);
  options.stop = settings.stop;
  Reply reply;
  reply.finalUrl = url;
  const auto onHead = [&](const net::ResponseHead& head) -> std::string {
    reply.status = head.status;
    if (!head.finalUrl.empty()) reply.finalUrl = head.finalUrl;
    if (head.status < 200 || head.status > 299) return "HTTP " + std::to_string(head.status);
    return "";
  };
  const auto onChunk = [&](std::string_view chunk) -> std::string {
    reply.body.append(chunk);
    if (reply.seen == Seen::unknown) reply.seen = kindOfStart(reply.body);
    if (reply.seen == Seen::media) return kKindKnown;
    if (reply.body.size() > kMostPlaylistBytes) return kTooLarge;
    return "";
  };
  reply.result = net::get(url, options, onHead, onChunk);
  return reply;
}

}  // namespace

InputReading readInputKind(const std::string& url, const ProbeSettings& settings) {
  Reply reply = readStart(url, settings, true);
  // A playlist or manifest that came as the range asked for may go on past it.
  const bool listing = reply.seen == Seen::playlist || reply.seen == Seen::markup;
  if (listing && reply.status == 206 && !settings.stop.stop_requested()) {
    reply = readStart(url, settings, false);
  }
  if (settings.stop.stop_requested()) return {InputKind::stopped, net::kStopped, {}};
  if (reply.seen == Seen::media) return {InputKind::mediaFile, "", {}};
  if (listing && reply.body.size() > kMostPlaylistBytes) {
    return {InputKind::refused, kTooLarge, {}};
  }
  if (reply.result.timedOut) return {InputKind::silent, reply.result.error, {}};
  if (reply.status < 200 || reply.status > 299 || !reply.result.ok) {
    // FFmpeg then reports the failure in its own words, as it always has.
    return {InputKind::leftToFfmpeg,
            reply.result.error.empty() ? "HTTP " + std::to_string(reply.status) : reply.result.error,
            {}};
  }
  if (!listing) return {InputKind::leftToFfmpeg, "too short to tell", {}};
  PlaylistReading reading = reply.seen == Seen::playlist ? readMediaPlaylist(reply.body, reply.finalUrl)
                                                         : readDashManifest(reply.body, reply.finalUrl);
  switch (reading.verdict) {
    case PlaylistVerdict::fetchable:
      return {InputKind::fragments, "", std::move(reading.playlist)};
    case PlaylistVerdict::refused:
      return {InputKind::refused, reading.reason, {}};
    case PlaylistVerdict::leftToFfmpeg:
      break;
  }
  return {InputKind::leftToFfmpeg, reading.reason, {}};
}

}  // namespace kelvo::media
