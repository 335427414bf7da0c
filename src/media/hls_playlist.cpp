/*
 * Turns the text of an HLS playlist into an ordered list of fragment addresses with their lengths,
 * or into a verdict that says why not. readMediaPlaylist walks the lines once, carrying the last
 * EXTINF length to the next address, and returns at the first line it can't accept. The helpers
 * above it cut lines, match tags and pick out attributes as views into the caller's text, so that
 * text must outlive the walk. Checks that need the whole playlist, its end mark and a non-empty
 * list, come after the loop.
 */
#include "media/hls_playlist.h"

#include <charconv>
#include <optional>

#include "net/url.h"

namespace kelvo::media {
namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Every line, whichever of CR LF, LF or a lone CR ends it: a CR is never part
// of an address taken from the playlist.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  // `<=` lets a text that ends in a line break yield one last empty line, which the reader skips.
  while (begin <= text.size()) {
    const std::size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    // CR LF counts as one break: in "a\r\nb" the CR is at 1, so the next line begins at 3.
    begin = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  return lines;
}

bool hasTag(std::string_view line, std::string_view tag) {
  if (!line.starts_with(tag)) return false;
  // The name must end here or at a colon, so "#EXT-X-MEDIA-SEQUENCE:5" is not taken for
  // "#EXT-X-MEDIA", which would mark a master playlist.
  return line.size() == tag.size() || line[tag.size()] == ':';
}

// The value of an attribute of a tag's list (NAME=value or NAME="value"), or nullopt.
std::optional<std::string> attribute(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty()) {
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trimmed(rest.substr(0, equals));
    rest.remove_prefix(equals + 1);
    std::string_view value;
    // A quoted value runs to its closing quote, so a comma inside it does not split it:
    // URI="a,b.mp4" gives a,b.mp4.
    if (!rest.empty() && rest.front() == '"') {
      const auto close = rest.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    } else {
      value = rest.substr(0, rest.find(','));
      rest.remove_prefix(value.size());
    }
    if (key == name) return std::string(trimmed(value));
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  }
  return std::nullopt;
}

std::optional<double> extinfSeconds(std::string_view line) {
  // "#EXTINF:9.5,title" gives 9.5. Without a colon, find returns npos, npos + 1 wraps to 0, and
  // the whole line then fails to parse as a number.
  std::string_view value = line.substr(line.find(':') + 1);
  value = trimmed(value.substr(0, value.find(',')));
  double seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The number must fill the whole value, so "10s" is turned down; `!(seconds >= 0)` also catches
  // NaN, which `seconds < 0` would let through.
  if (error != std::errc() || end != value.data() + value.size() || !(seconds >= 0) || seconds > 86'400) {
    return std::nullopt;
  }
  return seconds;
}

PlaylistReading leftToFfmpeg(std::string reason) { return {PlaylistVerdict::leftToFfmpeg, std::move(reason), {}}; }
PlaylistReading refused(std::string reason) { return {PlaylistVerdict::refused, std::move(reason), {}}; }

}  // namespace

bool looksLikePlaylist(std::string_view start) {
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  const auto first = start.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && start.substr(first).starts_with("#EXTM3U");
}

PlaylistReading readMediaPlaylist(std::string_view text, const std::string& baseUrl) {
  if (text.size() > kMostPlaylistBytes) return refused("the playlist is larger than it may be");
  if (!looksLikePlaylist(text)) return leftToFfmpeg("not a playlist");
  // Left in place, the mark would hide the '#' of the first line, which would then be read as an
  // address without a length.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  FragmentList playlist;
  bool ended = false;
  bool mapped = false;
  // The length the last EXTINF gave, for the address that follows it (-1: none).
  double pending = -1;
  for (const std::string_view raw : linesOf(text)) {
    const std::string_view line = trimmed(raw);
    if (line.empty()) continue;
    if (line.front() != '#') {
      if (pending < 0) return leftToFfmpeg("a fragment without its length");
      if (playlist.fragments.size() >= kMostFragments) return refused("the playlist lists too many fragments");
      auto url = net::resolveHttpUrl(baseUrl, std::string(line));
      if (!url) return refused("a fragment's address is not an http(s) address");
      playlist.fragments.push_back({std::move(*url), pending});
      playlist.seconds += pending;
      // Each length serves one address; zero is a valid length, so the unset state has to be
      // negative.
      pending = -1;
      continue;
    }
    if (hasTag(line, "#EXT-X-STREAM-INF") || hasTag(line, "#EXT-X-I-FRAME-STREAM-INF") ||
        hasTag(line, "#EXT-X-MEDIA")) {
      return leftToFfmpeg("a master playlist");
    }
    if (hasTag(line, "#EXT-X-KEY") || hasTag(line, "#EXT-X-SESSION-KEY")) {
      // A key tag with no METHOD counts as encrypted too.
      if (attribute(line, "METHOD").value_or("") != "NONE") return leftToFfmpeg("encrypted fragments");
    } else if (hasTag(line, "#EXT-X-BYTERANGE")) {
      return leftToFfmpeg("fragments as byte ranges");
    } else if (hasTag(line, "#EXT-X-DISCONTINUITY") || hasTag(line, "#EXT-X-GAP")) {
      return leftToFfmpeg("breaks in the stream");
    } else if (hasTag(line, "#EXT-X-MAP")) {
      // One section before the first fragment heads the whole file; more would have to be switched between.
      if (mapped || !playlist.fragments.empty()) return leftToFfmpeg("several initialisation sections");
      if (attribute(line, "BYTERANGE")) return leftToFfmpeg("fragments as byte ranges");
      const auto uri = attribute(line, "URI");
      if (!uri) return leftToFfmpeg("an initialisation section without its address");
      auto url = net::resolveHttpUrl(baseUrl, *uri);
      if (!url) return refused("a fragment's address is not an http(s) address");
      // Length 0 leaves the playlist's total seconds as they are. The check above ensures this
      // entry is the first in the list.
      playlist.fragments.push_back({std::move(*url), 0});
      mapped = true;
    } else if (hasTag(line, "#EXTINF")) {
      const auto seconds = extinfSeconds(line);
      if (!seconds) return leftToFfmpeg("a fragment length that is not a number");
      pending = *seconds;
    } else if (hasTag(line, "#EXT-X-ENDLIST")) {
      ended = true;
    }
  }
  if (!ended) return leftToFfmpeg("a live playlist");
  // With an initialisation section the list already holds one entry, so a size of 1 still means no
  // media fragments.
  if (playlist.fragments.size() == (mapped ? 1u : 0u)) return leftToFfmpeg("no fragments");
  return {PlaylistVerdict::fetchable, "", std::move(playlist)};
}

}  // namespace kelvo::media
