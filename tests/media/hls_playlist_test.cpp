// Which HLS playlists are fetched fragment by fragment, which are left to
// FFmpeg, and which are refused; and what a fetchable one lists.
#include <gtest/gtest.h>

#include "media/hls_playlist.h"

namespace kelvo::media {
namespace {

// Passes playlists written out as text to readMediaPlaylist, together with the address they are
// said to come from, and checks the verdict, the reason and the fragments it returns. No server is
// involved. One test follows a playlist that can be fetched, one runs a table of those that
// cannot, and one looks at line ends. Relative addresses take the place of the file name in this
// constant, and those with a leading slash replace its whole path.
const std::string kPlaylist = "http://127.0.0.1:9/video/p0.m3u8";

TEST(HlsPlaylist, AFinishedClearPlaylistListsItsFragmentsAbsoluteAndInOrder) {
  // Valid but awkward input on purpose: a byte order mark, CRLF line ends, a key tag whose method
  // is NONE, a plain comment between fragments, a title containing a comma, and blanks around an
  // address. None of these may change the result.
  const auto reading = readMediaPlaylist(
      "\xEF\xBB\xBF#EXTM3U\r\n#EXT-X-VERSION:7\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
      "#EXT-X-KEY:METHOD=NONE\r\n#EXT-X-MAP:URI=\"init0.mp4\"\r\n#EXTINF:2.000000,\r\ns0_000.m4s\r\n"
      "# a comment\r\n#EXTINF:1.5,title, with a comma\r\n  /other/s0_001.m4s?x=1  \r\n#EXT-X-ENDLIST\r\n",
      kPlaylist);
  ASSERT_EQ(reading.verdict, PlaylistVerdict::fetchable) << reading.reason;
  const auto& fragments = reading.playlist.fragments;
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0].url, "http://127.0.0.1:9/video/init0.mp4");
  // The initialisation section is listed first and adds no playing time, so the total is 2.0 + 1.5
  // = 3.5 s.
  EXPECT_EQ(fragments[0].seconds, 0);
  EXPECT_EQ(fragments[1].url, "http://127.0.0.1:9/video/s0_000.m4s");
  EXPECT_EQ(fragments[2].url, "http://127.0.0.1:9/other/s0_001.m4s?x=1");
  EXPECT_DOUBLE_EQ(reading.playlist.seconds, 3.5);
}

TEST(HlsPlaylist, WhatCannotBeFetchedAsWholeFragmentsIsLeftToFfmpegAndWhatMayNotIsRefused) {
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  const std::string fragment = "#EXTINF:2,\ns.ts\n";
  const std::string end = "#EXT-X-ENDLIST\n";
  std::string tooMany = head;
  // The bound is inclusive, which makes one fragment more than the limit allows.
  for (std::size_t i = 0; i <= kMostFragments; ++i) tooMany += fragment;
  struct Case {
    const char* name;
    std::string text;
    PlaylistVerdict verdict;
  };
  // Most texts are the same finished playlist with one thing changed, so the verdict can be put
  // down to that change. The oversized one is padded with a long line of # signs, which reads as a
  // comment, so its size is the only thing against it.
  const std::vector<Case> cases = {
      {"live (no end)", head + fragment + fragment, PlaylistVerdict::leftToFfmpeg},
      {"master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n", PlaylistVerdict::leftToFfmpeg},
      {"master with renditions", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\n", PlaylistVerdict::leftToFfmpeg},
      {"encrypted", head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n" + fragment + end, PlaylistVerdict::leftToFfmpeg},
      {"sample encryption", head + "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n" + fragment + end,
       PlaylistVerdict::leftToFfmpeg},
      {"byte ranges", head + "#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\ns.ts\n" + end, PlaylistVerdict::leftToFfmpeg},
      {"initialisation as a byte range", head + "#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"100@0\"\n" + fragment + end,
       PlaylistVerdict::leftToFfmpeg},
      {"two initialisation sections",
       head + "#EXT-X-MAP:URI=\"a.mp4\"\n" + fragment + "#EXT-X-MAP:URI=\"b.mp4\"\n" + fragment + end,
       PlaylistVerdict::leftToFfmpeg},
      {"a break in the stream", head + fragment + "#EXT-X-DISCONTINUITY\n" + fragment + end,
       PlaylistVerdict::leftToFfmpeg},
      {"no fragments", head + end, PlaylistVerdict::leftToFfmpeg},
      {"a fragment without its length", head + "s.ts\n" + end, PlaylistVerdict::leftToFfmpeg},
      {"a length that is not a number", head + "#EXTINF:two,\ns.ts\n" + end, PlaylistVerdict::leftToFfmpeg},
      {"not a playlist", "<MPD/>", PlaylistVerdict::leftToFfmpeg},
      {"a local file", head + "#EXTINF:2,\nfile:///etc/passwd\n" + end, PlaylistVerdict::refused},
      {"another protocol", head + "#EXTINF:2,\nftp://127.0.0.1/s.ts\n" + end, PlaylistVerdict::refused},
      {"a local initialisation section", head + "#EXT-X-MAP:URI=\"file:///etc/passwd\"\n" + fragment + end,
       PlaylistVerdict::refused},
      {"a control character in an address", head + "#EXTINF:2,\ns\x01.ts\n" + end, PlaylistVerdict::refused},
      {"too many fragments", tooMany + end, PlaylistVerdict::refused},
      {"too large", head + std::string(kMostPlaylistBytes, '#') + "\n" + fragment + end, PlaylistVerdict::refused},
  };
  for (const auto& c : cases) {
    const auto reading = readMediaPlaylist(c.text, kPlaylist);
    EXPECT_EQ(reading.verdict, c.verdict) << c.name << ": " << reading.reason;
    // A playlist that is turned down must give a reason and no fragments, not even those read
    // before the obstacle.
    if (reading.verdict != PlaylistVerdict::fetchable) {
      EXPECT_FALSE(reading.reason.empty()) << c.name;
      EXPECT_TRUE(reading.playlist.fragments.empty()) << c.name;
    }
  }
}

TEST(HlsPlaylist, ALoneCarriageReturnEndsALineSoNoAddressCarriesOne) {
  // If a lone carriage return did not end a line, this whole text would be a single line. Read
  // properly it has two fragments, and the address of the second ends at t.ts with no control
  // character attached.
  const auto reading = readMediaPlaylist("#EXTM3U\r#EXTINF:1,\rs.ts\r#EXTINF:1,\rt.ts\r#EXT-X-ENDLIST\r", kPlaylist);
  ASSERT_EQ(reading.verdict, PlaylistVerdict::fetchable) << reading.reason;
  ASSERT_EQ(reading.playlist.fragments.size(), 2u);
  EXPECT_EQ(reading.playlist.fragments[1].url, "http://127.0.0.1:9/video/t.ts");
}

}  // namespace
}  // namespace kelvo::media
