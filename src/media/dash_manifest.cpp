/*
 * Turns the text of a DASH manifest into the ordered addresses and lengths of its fragments, or
 * into a verdict saying why there is no such list. libxml2 builds a tree, small helpers look
 * things up in it, and the reader narrows it to one period and one representation. Base addresses
 * and template attributes are then merged from the outer level inwards, and each fragment's
 * address is filled from the merged template. Every early exit returns a reading with an empty
 * list, so a partly built list never gets out.
 */
#include "media/dash_manifest.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "net/url.h"

namespace kelvo::media {
namespace {

// Frees the whole tree at once. Each xmlNode pointer in this code is borrowed from that tree and
// is valid only while the Doc lives.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The type test comes first because text and comment nodes also sit among the children. The
// namespace is not compared.
bool named(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

// Direct children only, in document order, which the timeline relies on. A null parent gives an
// empty list, so lookups can be chained without a check.
std::vector<const xmlNode*> children(const xmlNode* parent, std::string_view name) {
  std::vector<const xmlNode*> found;
  for (const xmlNode* child = parent ? parent->children : nullptr; child; child = child->next) {
    if (named(child, name)) found.push_back(child);
  }
  return found;
}

const xmlNode* child(const xmlNode* parent, std::string_view name) {
  const auto found = children(parent, name);
  return found.empty() ? nullptr : found.front();
}

// Searches every depth below the node but not the node itself, since the element sought may sit in
// an adaptation set or in a representation. The node must not be null.
bool anyBelow(const xmlNode* node, std::string_view name) {
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (named(child, name) || (child->type == XML_ELEMENT_NODE && anyBelow(child, name))) return true;
  }
  return false;
}

// Nullopt means the attribute is absent; an attribute that is present but empty gives "".
// xmlGetProp hands over a copy, which is freed here once its text is taken.
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  if (!node) return std::nullopt;
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

std::string textOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  if (!content) return "";
  std::string text(reinterpret_cast<const char*>(content));
  xmlFree(content);
  // Manifests are often indented, so white space around an address is cut off; text of white space
  // alone becomes "".
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The whole text must be the number: "12x", " 12", a value out of range, or "-1" for an unsigned
// type all give nullopt. Callers that add value_or therefore treat an unreadable attribute like an
// absent one.
template <typename Number>
std::optional<Number> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// A SegmentTemplate's attributes as the representation sees them: each level
// (period, adaptation set, representation) overrides the one above it.
struct Template {
  std::map<std::string, std::string> attributes;
  const xmlNode* timeline = nullptr;
  bool found = false;

  // Must be called from the outermost level to the innermost, because a later call overwrites
  // attributes of the same name and keeps the rest. With timescale on the adaptation set and media
  // on the representation, both end up in the map. A timeline is replaced as a whole, never
  // merged.
  void take(const xmlNode* level) {
    const xmlNode* segmentTemplate = child(level, "SegmentTemplate");
    if (!segmentTemplate) return;
    found = true;
    for (const xmlAttr* attr = segmentTemplate->properties; attr; attr = attr->next) {
      if (auto value = attribute(segmentTemplate, reinterpret_cast<const char*>(attr->name))) {
        attributes[reinterpret_cast<const char*>(attr->name)] = std::move(*value);
      }
    }
    if (const xmlNode* timelineHere = child(segmentTemplate, "SegmentTimeline")) timeline = timelineHere;
  }
  std::optional<std::string> get(const std::string& name) const {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::nullopt : std::optional(found->second);
  }
};

// Fills a template's identifiers ($RepresentationID$, $Number$, $Time$,
// $Bandwidth$, the numbers with an optional "%0<width>d"); nullopt for any other.
std::optional<std::string> expand(std::string_view pattern, const std::string& representation, std::uint64_t number,
                                  std::uint64_t time, std::uint64_t bandwidth) {
  std::string out;
  while (!pattern.empty()) {
    const auto dollar = pattern.find('$');
    out.append(pattern.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    const auto close = pattern.find('$', dollar + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view identifier = pattern.substr(dollar + 1, close - dollar - 1);
    pattern.remove_prefix(close + 1);
    // "$$" stands for a literal dollar sign.
    if (identifier.empty()) {
      out += '$';
      continue;
    }
    const auto percent = identifier.find('%');
    const std::string_view name = identifier.substr(0, percent);
    int width = 0;
    if (percent != std::string_view::npos) {
      std::string_view format = identifier.substr(percent + 1);
      // For "$Number%05d$" the format here is "05d"; cutting the first and last character leaves
      // "5", the width. "%0d" leaves nothing to parse and is turned down.
      if (!format.starts_with('0') || !format.ends_with('d')) return std::nullopt;
      format = format.substr(1, format.size() - 2);
      const auto [end, error] = std::from_chars(format.data(), format.data() + format.size(), width);
      // 20 digits hold the largest 64-bit number, so a greater width is turned down before it can
      // pad an address without bound.
      if (error != std::errc() || end != format.data() + format.size() || width < 0 || width > 20) return std::nullopt;
    }
    if (name == "RepresentationID") {
      if (percent != std::string_view::npos) return std::nullopt;
      out += representation;
      continue;
    }
    std::uint64_t value = 0;
    if (name == "Number") {
      value = number;
    } else if (name == "Time") {
      value = time;
    } else if (name == "Bandwidth") {
      value = bandwidth;
    } else {
      return std::nullopt;
    }
    const std::string digits = std::to_string(value);
    // The width is a minimum: 7 at width 5 becomes "00007", while 123456 stays whole.
    if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
  }
  return out;
}

// For manifests this reader does not handle, as opposed to refused, which is used for a broken
// size or count limit and for an address that is not http(s).
PlaylistReading leftToFfmpeg(std::string reason) { return {PlaylistVerdict::leftToFfmpeg, std::move(reason), {}}; }
PlaylistReading refused(std::string reason) { return {PlaylistVerdict::refused, std::move(reason), {}}; }

constexpr const char* kNotHttp = "a fragment's address is not an http(s) address";

}  // namespace

// Tells XML from other playlist text by its first visible character, after an optional UTF-8 byte
// order mark. Empty or blank text gives false.
bool looksLikeMarkup(std::string_view start) {
  if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
  const auto first = start.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && start[first] == '<';
}

// Returns -1 for anything it cannot read, including a bare "P" or "PT". "PT1H2M3.5S" gives 3600 +
// 120 + 3.5 = 3723.5. Years and months have no fixed length in seconds, so an "M" counts only
// after the "T", as minutes.
double isoDurationSeconds(std::string_view text) {
  if (!text.starts_with('P')) return -1;
  text.remove_prefix(1);
  double seconds = 0;
  bool inTime = false;
  bool any = false;
  while (!text.empty()) {
    if (text.front() == 'T') {
      if (inTime) return -1;
      inTime = true;
      text.remove_prefix(1);
      continue;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number needs a unit after it; without the end test the next line would read past the text.
    // Writing the comparison as a negation also rejects NaN.
    if (error != std::errc() || end == text.data() + text.size() || !(value >= 0)) return -1;
    const char unit = *end;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    if (!inTime && unit == 'D') {
      seconds += value * 86'400;
    } else if (!inTime && unit == 'W') {
      seconds += value * 7 * 86'400;
    } else if (inTime && unit == 'H') {
      seconds += value * 3'600;
    } else if (inTime && unit == 'M') {
      seconds += value * 60;
    } else if (inTime && unit == 'S') {
      seconds += value;
    } else {
      return -1;
    }
    any = true;
  }
  return any ? seconds : -1;
}

PlaylistReading readDashManifest(std::string_view text, const std::string& baseUrl) {
  if (text.size() > kMostPlaylistBytes) return refused("the manifest is larger than it may be");
  // libxml2 sets itself up on first use, which two jobs' threads must not do at once.
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  // The variable exists for its initialiser, which the language runs exactly once even when
  // several threads arrive together; the cast marks it as used.
  static_cast<void>(initialised);
  // Nothing is fetched while reading (no DTD, no network) and entities are not expanded into the tree.
  const Doc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), baseUrl.c_str(), nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  const xmlNode* mpd = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!mpd || !named(mpd, "MPD")) return leftToFfmpeg("not a DASH manifest");
  // A missing type means static, the standard's default.
  if (attribute(mpd, "type").value_or("static") != "static") return leftToFfmpeg("a live manifest");
  if (anyBelow(mpd, "ContentProtection")) return leftToFfmpeg("encrypted fragments");
  const auto periods = children(mpd, "Period");
  if (periods.size() != 1) return leftToFfmpeg("not one period");
  const xmlNode* period = periods.front();
  const xmlNode* adaptationSet = nullptr;
  const xmlNode* representation = nullptr;
  std::size_t representations = 0;
  for (const xmlNode* set : children(period, "AdaptationSet")) {
    for (const xmlNode* one : children(set, "Representation")) {
      adaptationSet = set;
      representation = one;
      ++representations;
    }
  }
  // Past this check both pointers are set, and there was no choice between qualities to make.
  if (representations != 1) return leftToFfmpeg("not one representation");

  // Each level's BaseURL is read against the one above it, the manifest's own address first.
  std::string base = baseUrl;
  // With the manifest at /a/m.mpd, a period's "v/" and a representation's "1/" put the fragments
  // under /a/v/1/. Only the first BaseURL of a level is read.
  for (const xmlNode* level : {mpd, period, adaptationSet, representation}) {
    const xmlNode* baseElement = child(level, "BaseURL");
    if (!baseElement) continue;
    auto resolved = net::resolveHttpUrl(base, textOf(baseElement));
    if (!resolved) return refused(kNotHttp);
    base = std::move(*resolved);
  }

  Template segments;
  for (const xmlNode* level : {period, adaptationSet, representation}) segments.take(level);
  if (!segments.found) return leftToFfmpeg("fragments not named by a template");
  const auto media = segments.get("media");
  if (!media) return leftToFfmpeg("a template without its media");
  const std::string representationId = attribute(representation, "id").value_or("");
  const std::uint64_t bandwidth = number<std::uint64_t>(attribute(representation, "bandwidth")).value_or(0);
  const auto timescale = number<std::uint64_t>(segments.get("timescale")).value_or(1);
  std::uint64_t fragmentNumber = number<std::uint64_t>(segments.get("startNumber")).value_or(1);
  // The time scale divides every length below.
  if (timescale == 0) return leftToFfmpeg("a time scale of 0");

  // A negative value means the length is unknown. The period's own duration wins; otherwise it is
  // the presentation's length less the period's start, so 60 s with a start at 10 s gives 50.
  double periodSeconds = -1;
  if (const auto duration = attribute(period, "duration")) {
    periodSeconds = isoDurationSeconds(*duration);
  } else if (const auto whole = attribute(mpd, "mediaPresentationDuration")) {
    periodSeconds = isoDurationSeconds(*whole);
    const double start = isoDurationSeconds(attribute(period, "start").value_or("PT0S"));
    if (periodSeconds >= 0 && start > 0) periodSeconds -= start;
  }

  FragmentList list;
  // Appends one fragment and returns nullopt, or returns the reading that the caller must pass on
  // at once. The limit is tested per fragment because several timeline entries can exceed it
  // together.
  const auto add = [&](const std::optional<std::string>& address, double seconds) -> std::optional<PlaylistReading> {
    if (!address) return leftToFfmpeg("a template that cannot be filled");
    if (list.fragments.size() >= kMostFragments) return refused("the manifest lists too many fragments");
    auto url = net::resolveHttpUrl(base, *address);
    if (!url) return refused(kNotHttp);
    list.fragments.push_back({std::move(*url), seconds});
    list.seconds += seconds;
    return std::nullopt;
  };
  // The initialization fragment goes in first, since the media fragments cannot be decoded without
  // it. It adds no playing time but counts towards the limit.
  if (const auto initialization = segments.get("initialization")) {
    if (auto ended = add(expand(*initialization, representationId, 0, 0, bandwidth), 0)) return *ended;
  }
  const auto scale = static_cast<double>(timescale);
  if (segments.timeline) {
    std::uint64_t time = 0;
    for (const xmlNode* s : children(segments.timeline, "S")) {
      // Without "t" an entry starts where the previous one ended; with it, the timeline may jump.
      if (const auto t = number<std::uint64_t>(attribute(s, "t"))) time = *t;
      const auto d = number<std::uint64_t>(attribute(s, "d"));
      const auto r = number<std::int64_t>(attribute(s, "r")).value_or(0);
      if (!d || *d == 0) return leftToFfmpeg("a timeline entry without its length");
      std::int64_t repeats = r;
      if (r < 0) {
        // Up to the end of the period.
        if (periodSeconds < 0) return leftToFfmpeg("a timeline that runs to an end not given");
        // With 10 s left, a scale of 1000 and d = 4000 this is ceil(2.5) - 1 = 2, and the
        // inclusive loop below makes three fragments. An entry already at the end gives -1 and
        // adds none.
        repeats = static_cast<std::int64_t>(std::ceil((periodSeconds * scale - static_cast<double>(time)) /
                                                      static_cast<double>(*d))) - 1;
      }
      if (repeats >= static_cast<std::int64_t>(kMostFragments)) return refused("the manifest lists too many fragments");
      // "r" counts the repeats after the first, hence the inclusive bound: d = 4000 and r = 2 from
      // time 0 give fragments at 0, 4000 and 8000. The fragment number runs on across entries.
      for (std::int64_t i = 0; i <= repeats; ++i) {
        if (auto ended = add(expand(*media, representationId, fragmentNumber++, time, bandwidth),
                             static_cast<double>(*d) / scale)) {
          return *ended;
        }
        time += *d;
      }
    }
  } else {
    const auto duration = number<std::uint64_t>(segments.get("duration"));
    if (!duration || *duration == 0) return leftToFfmpeg("a template without a fragment length");
    if (periodSeconds <= 0) return leftToFfmpeg("no length for the period");
    const double each = static_cast<double>(*duration) / scale;
    // The small subtraction keeps a rounding error from adding a fragment: a quotient of
    // 3.0000000001 still counts as 3.
    const double count = std::ceil(periodSeconds / each - 1e-9);
    if (count > static_cast<double>(kMostFragments)) return refused("the manifest lists too many fragments");
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(count); ++i) {
      // The last fragment may be shorter: 10 s in pieces of 4 s gives 4, 4 and 2.
      const double seconds = std::min(each, periodSeconds - static_cast<double>(i) * each);
      const std::uint64_t time = i * *duration;
      if (auto ended = add(expand(*media, representationId, fragmentNumber++, time, bandwidth), seconds)) return *ended;
    }
  }
  // An initialization fragment alone holds nothing to play.
  if (list.fragments.empty() || (list.fragments.size() == 1 && segments.get("initialization"))) {
    return leftToFfmpeg("no fragments");
  }
  return {PlaylistVerdict::fetchable, "", std::move(list)};
}

}  // namespace kelvo::media
