// Which DASH manifests are fetched fragment by fragment, which are left to
// FFmpeg and which are refused; and which fragments a template names.
#include <gtest/gtest.h>

#include "media/dash_manifest.h"

namespace kelvo::media {
namespace {

// Builds small MPD documents as text and hands them to readDashManifest together with the address
// they are said to come from; no server runs here. manifest() writes the outer element and
// oneRepresentation() a period inside it, so a test spells out little more than the template or
// attribute it is about. The reading returned carries a verdict, a reason and a playlist, which
// urlsOf() reduces to addresses. Relative addresses resolve against this constant, whose file name
// and query drop out.
const std::string kManifest = "http://127.0.0.1:9/show/manifest.mpd?sig=1";

// The argument for attributes replaces the whole default, so a test that passes its own must
// restate both type and duration, or do without them on purpose.
std::string manifest(const std::string& period, const std::string& attributes = "type=\"static\" "
                                                                              "mediaPresentationDuration=\"PT3.0S\"") {
  return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" " + attributes + ">" + period +
         "</MPD>";
}

// The extra text lands in the adaptation set ahead of the representation, so a BaseURL or
// ContentProtection given there applies to the whole set.
std::string oneRepresentation(const std::string& segmentTemplate, const std::string& extra = "") {
  return "<Period id=\"0\" start=\"PT0.0S\"><AdaptationSet contentType=\"video\">" + extra +
         "<Representation id=\"v1\" bandwidth=\"5000\">" + segmentTemplate + "</Representation></AdaptationSet></Period>";
}

std::vector<std::string> urlsOf(const PlaylistReading& reading) {
  std::vector<std::string> urls;
  for (const auto& fragment : reading.playlist.fragments) urls.push_back(fragment.url);
  return urls;
}

TEST(DashManifest, ANumberedTemplateNamesEachFragmentOfThePeriod) {
  // A fragment lasts 1200 / 1000 = 1.2 s, so the 3 s period needs three, starting at 0, 1.2 and
  // 2.4 s and numbered from 7. %05d pads the first number to 00007.
  const auto reading = readDashManifest(
      manifest(oneRepresentation("<SegmentTemplate timescale=\"1000\" duration=\"1200\" startNumber=\"7\" "
                                 "initialization=\"$RepresentationID$/init.mp4\" "
                                 "media=\"$RepresentationID$/$Number%05d$-$Bandwidth$.m4s\"/>")),
      kManifest);
  ASSERT_EQ(reading.verdict, PlaylistVerdict::fetchable) << reading.reason;
  EXPECT_EQ(urlsOf(reading), (std::vector<std::string>{"http://127.0.0.1:9/show/v1/init.mp4",
                                                       "http://127.0.0.1:9/show/v1/00007-5000.m4s",
                                                       "http://127.0.0.1:9/show/v1/00008-5000.m4s",
                                                       "http://127.0.0.1:9/show/v1/00009-5000.m4s"}));
  // The first two fragments use up 2.4 s, which leaves 0.6 s of the period for the third.
  EXPECT_NEAR(reading.playlist.fragments.back().seconds, 0.6, 1e-9) << "the last one ends with the period";
  EXPECT_NEAR(reading.playlist.seconds, 3.0, 1e-9);
}

TEST(DashManifest, ATimelineNamesFragmentsByTimeWithRepeatsAndBaseAddressesChain) {
  // Times count in ticks of 1/90000 s. The first S with r=1 gives 1000 and 181000; the second has
  // no t and continues at 361000. The third jumps to 900000, and r=-1 repeats it up to the
  // period's end at 12 * 90000 = 1080000, which gives 900000 and 990000.
  const auto reading = readDashManifest(
      manifest("<BaseURL>https://cdn.example/a/</BaseURL>" +
                   oneRepresentation("<SegmentTemplate timescale=\"90000\" media=\"t-$Time$.m4s\" "
                                     "initialization=\"i.m4s\"><SegmentTimeline><S t=\"1000\" d=\"180000\" r=\"1\"/>"
                                     "<S d=\"90000\"/><S t=\"900000\" d=\"90000\" r=\"-1\"/></SegmentTimeline>"
                                     "</SegmentTemplate>",
                                     "<BaseURL>v/</BaseURL>"),
               "type=\"static\" mediaPresentationDuration=\"PT12S\""),
      kManifest);
  ASSERT_EQ(reading.verdict, PlaylistVerdict::fetchable) << reading.reason;
  EXPECT_EQ(urlsOf(reading),
            (std::vector<std::string>{"https://cdn.example/a/v/i.m4s", "https://cdn.example/a/v/t-1000.m4s",
                                      "https://cdn.example/a/v/t-181000.m4s", "https://cdn.example/a/v/t-361000.m4s",
                                      "https://cdn.example/a/v/t-900000.m4s", "https://cdn.example/a/v/t-990000.m4s"}));
}

TEST(DashManifest, WhatIsNotOneFetchableRepresentationIsLeftToFfmpegAndWhatMayNotIsRefused) {
  const std::string numbered = "<SegmentTemplate duration=\"1\" media=\"s$Number$.m4s\"/>";
  std::string ladder = "<Period><AdaptationSet>";
  for (const char* id : {"a", "b"}) ladder += "<Representation id=\"" + std::string(id) + "\">" + numbered + "</Representation>";
  ladder += "</AdaptationSet></Period>";
  struct Case {
    const char* name;
    std::string text;
    PlaylistVerdict verdict;
  };
  // A length of 100000 s at one second each names 100000 fragments, and r=60000 stands for 60001,
  // both from a short text, so a limit on size alone would not catch them. The last case goes over
  // the size limit with blanks in a comment, on top of valid markup.
  const std::vector<Case> cases = {
      {"several renditions", manifest(ladder), PlaylistVerdict::leftToFfmpeg},
      {"live", manifest(oneRepresentation(numbered), "type=\"dynamic\""), PlaylistVerdict::leftToFfmpeg},
      {"encrypted", manifest(oneRepresentation(numbered, "<ContentProtection schemeIdUri=\"urn:x\"/>")),
       PlaylistVerdict::leftToFfmpeg},
      {"two periods", manifest(oneRepresentation(numbered) + oneRepresentation(numbered)),
       PlaylistVerdict::leftToFfmpeg},
      {"one file by byte ranges", manifest(oneRepresentation("<BaseURL>v.mp4</BaseURL><SegmentBase indexRange=\"9-99\"/>")),
       PlaylistVerdict::leftToFfmpeg},
      {"an identifier not known", manifest(oneRepresentation("<SegmentTemplate duration=\"1\" media=\"$Other$.m4s\"/>")),
       PlaylistVerdict::leftToFfmpeg},
      {"no length for the period", manifest(oneRepresentation(numbered), "type=\"static\""),
       PlaylistVerdict::leftToFfmpeg},
      {"a web page", "<html><body>not here</body></html>", PlaylistVerdict::leftToFfmpeg},
      {"not markup at all", "<MPD", PlaylistVerdict::leftToFfmpeg},
      {"a local base address", manifest("<BaseURL>file:///etc/</BaseURL>" + oneRepresentation(numbered)),
       PlaylistVerdict::refused},
      {"a local fragment", manifest(oneRepresentation("<SegmentTemplate duration=\"1\" media=\"file:///etc/passwd\"/>")),
       PlaylistVerdict::refused},
      {"too many fragments",
       manifest(oneRepresentation(numbered), "type=\"static\" mediaPresentationDuration=\"PT100000S\""),
       PlaylistVerdict::refused},
      {"too many repeats",
       manifest(oneRepresentation("<SegmentTemplate media=\"$Time$\"><SegmentTimeline><S d=\"1\" r=\"60000\"/>"
                                  "</SegmentTimeline></SegmentTemplate>")),
       PlaylistVerdict::refused},
      {"too large", manifest(oneRepresentation(numbered) + "<!--" + std::string(kMostPlaylistBytes, ' ') + "-->"),
       PlaylistVerdict::refused},
  };
  for (const auto& c : cases) {
    const auto reading = readDashManifest(c.text, kManifest);
    EXPECT_EQ(reading.verdict, c.verdict) << c.name << ": " << reading.reason;
    if (reading.verdict != PlaylistVerdict::fetchable) {
      EXPECT_FALSE(reading.reason.empty()) << c.name;
    }
  }
}

TEST(DashManifest, AnEntityNamingALocalFileIsNeverReadIntoAnAddress) {
  // The entity is used inside the media template, so a parser that expanded it would put the
  // file's content into the fragment addresses.
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE MPD [<!ENTITY secret SYSTEM \"file:///etc/hostname\">]>"
      "<MPD type=\"static\" mediaPresentationDuration=\"PT2S\">" +
      oneRepresentation("<SegmentTemplate duration=\"1\" media=\"s$Number$-&secret;.m4s\"/>") + "</MPD>";
  const auto reading = readDashManifest(text, kManifest);
  const std::string hostname = [] {
    std::FILE* file = std::fopen("/etc/hostname", "r");
    char line[256] = {};
    if (file) {
      if (!std::fgets(line, sizeof line, file)) line[0] = '\0';
      std::fclose(file);
    }
    // The line end has to go, as a search for the name with a newline attached could miss the bare
    // name.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }();
  for (const auto& fragment : reading.playlist.fragments) {
    // An empty string is found at position 0 of any address, so without this condition a machine
    // with no readable hostname would fail the test.
    if (!hostname.empty()) {
      EXPECT_EQ(fragment.url.find(hostname), std::string::npos) << fragment.url;
    }
  }
}

TEST(DashManifest, IsoDurationsInSeconds) {
  // Minus one marks text that is not accepted as a duration and keeps it apart from PT0S, a valid
  // zero. PT1H2M3.5S is 3600 + 120 + 3.5 = 3723.5, and P1DT2H is 86400 + 7200 = 93600.
  const std::vector<std::pair<const char*, double>> cases = {
      {"PT3.0S", 3.0}, {"PT1H2M3.5S", 3723.5}, {"P1DT2H", 93'600}, {"PT0S", 0}, {"P2W", 1'209'600},
      {"", -1},        {"3S", -1},            {"P1Y", -1},         {"PT", -1},  {"PT-1S", -1},
      {"PT1S2", -1},   {"PTXS", -1},
  };
  for (const auto& [text, seconds] : cases) EXPECT_DOUBLE_EQ(isoDurationSeconds(text), seconds) << text;
}

}  // namespace
}  // namespace kelvo::media
