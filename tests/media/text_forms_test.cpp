// The fixed texts of the media jobs: payloads, link unwrapping, durations
// and FFmpeg argument lists.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/ffmpeg_args.h"
#include "util/base64.h"
#include "media/job_payloads.h"
#include "media/media_link.h"
#include "media/partial_output.h"
#include "media/probe.h"
#include "media/ffmpeg_progress.h"

namespace kelvo::media {
namespace {

// Both sides are compared as text, not as parsed JSON, because the order of the fields, the six
// decimals and the blanks are part of what is fixed here.
struct PayloadCase {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(JobPayloads, AreWrittenToTheLetter) {
  const JobIdentity download{"123", "1080p"};
  // A conversion has no quality key; with nullopt the "key" field is left out altogether, not sent
  // empty.
  const JobIdentity convert{"456", std::nullopt};
  // Numbers are written with six decimals, so 1.0 / 3 * 100 becomes 33.333333. A total of -1 means
  // unknown and drops the "total" field. Quotation marks, line ends and backslashes are escaped,
  // except that a success path has its backslashes turned into slashes.
  const std::vector<PayloadCase> cases = {
      {"progress", progressPayload(download, 42.5),
       R"({"jobId":"123","method":"progress","key":"1080p","data":42.500000})"},
      {"progress past 100 is not limited", progressPayload(download, 104.25),
       R"({"jobId":"123","method":"progress","key":"1080p","data":104.250000})"},
      {"progress keeps six decimals", progressPayload(download, 1.0 / 3 * 100),
       R"({"jobId":"123","method":"progress","key":"1080p","data":33.333333})"},
      {"success", successPayload(download, "/home/u/Downloads/123_1080p.mp4"),
       R"({"jobId":"123","method":"success","key":"1080p","data":"/home/u/Downloads/123_1080p.mp4"})"},
      {"success turns backslashes forward", successPayload(download, "C:\\Users\\u\\a.mp4"),
       R"({"jobId":"123","method":"success","key":"1080p","data":"C:/Users/u/a.mp4"})"},
      {"fail has the one blank before data", failPayload(download, "exit status 1"),
       R"({"jobId":"123","method":"fail","key":"1080p", "data":"exit status 1"})"},
      {"quality key with a double quotation mark", progressPayload({"1", "4K \"HDR\""}, 0),
       R"({"jobId":"1","method":"progress","key":"4K \"HDR\"","data":0.000000})"},
      {"error text with a backslash and a line end", failPayload(download, "bad \\ path\nnext"),
       R"({"jobId":"123","method":"fail","key":"1080p", "data":"bad \\ path\nnext"})"},
      {"convert progress has no key", progressPayload(convert, 50),
       R"({"jobId":"456","method":"progress","data":50.000000})"},
      {"convert success", successPayload(convert, "/d/456_convert.mp4"),
       R"({"jobId":"456","method":"success","data":"/d/456_convert.mp4"})"},
      {"convert fail", failPayload(convert, "signal: killed"),
       R"({"jobId":"456","method":"fail", "data":"signal: killed"})"},
      {"size of a known total", sizePayload(download, 1024, 4096),
       R"({"jobId":"123","method":"progress","key":"1080p","data":{"done":1024,"total":4096}})"},
      {"size without a total", sizePayload(convert, 9'000'000'000, -1),
       R"({"jobId":"456","method":"progress","data":{"done":9000000000}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(JobPayloads, PathWithABackslashStaysValidJsonAfterTheSwap) {
  const std::string text = successPayload({"1", "k\\ey"}, "/a\\b");
  // The key is k, backslash, e, y. Left unescaped it would hold \e, which JSON does not know, and
  // the parse would throw.
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json["key"], "k\\ey");  // only the path is rewritten
  EXPECT_EQ(json["data"], "/a/b");
}

TEST(DecodeUrlFromBase64, UnwrapsOnlyProxiedLinksThatDecode) {
  const std::string host = "https://media.example.test";
  const std::string real = "https://cdn.example.test/v.mp4?a=1&b=2";
  const std::string wrapped = util::base64Encode(real);  // holds "+" or "/"? checked below
  struct Case {
    const char* name;
    std::string link;
    std::string expected;
  };
  const std::string proxied = host + kProxiedMediaPath;
  // A link comes back unchanged unless host, path and a decodable url value all fit. The value is
  // percent-decoded before base64: "a" encodes to "YQ==", so "YQ%3D%3D" gives "a" again. The same
  // step turns a raw "+" into a blank, which is not base64. Missing padding is not made up for,
  // and of two url keys the first counts.
  const std::vector<Case> cases = {
      {"plain link", "https://cdn.example.test/v.mp4", "https://cdn.example.test/v.mp4"},
      {"proxied link", proxied + "?url=" + wrapped, real},
      {"url among other keys", proxied + "?x=1&url=" + wrapped + "&y=2", real},
      {"first url value wins", proxied + "?url=" + util::base64Encode("first") + "&url=" + util::base64Encode("second"), "first"},
      {"percent-escaped padding", proxied + "?url=" + util::base64Encode("a").substr(0, 2) + "%3D%3D", "a"},
      {"url missing", proxied + "?x=1", proxied + "?x=1"},
      {"url empty", proxied + "?url=", proxied + "?url="},
      {"not base64", proxied + "?url=***", proxied + "?url=***"},
      {"unpadded base64", proxied + "?url=YWI", proxied + "?url=YWI"},
      {"a raw plus is read as a blank and fails", proxied + "?url=" + std::string("a+8="),
       proxied + "?url=" + std::string("a+8=")},
      {"other host", "https://else.test/video_parse/download/video?url=" + wrapped,
       "https://else.test/video_parse/download/video?url=" + wrapped},
      {"host without the path", host + "/other?url=" + wrapped, host + "/other?url=" + wrapped},
      {"a control character is no URL", proxied + "?url=" + wrapped + "\x01", proxied + "?url=" + wrapped + "\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUrlFromBase64(c.link, host), c.expected) << c.name;
  // The "+" case above must really be valid base64 with the "+" kept.
  EXPECT_TRUE(util::base64Decode("a+8=").has_value());
}

TEST(ParseDuration, ReadsHoursMinutesAndSeconds) {
  // 01:02:03.50 is 3600 + 120 + 3.5 = 3723.5. A part that is not wholly a number counts as 0 and
  // the others still count, so 00:01:0a.00 gives 60. A fourth part is ignored.
  const std::vector<std::pair<std::string, double>> cases = {
      {"00:00:00.00", 0},      {"00:00:03.02", 3.02},   {"01:02:03.50", 3723.5},
      {"10:00:00.00", 36000},  {"00:xx:05.00", 5},      {"00:01:0a.00", 60},
      {"+1:00:00", 3600},      {"00:00:01.5:99", 1.5},
  };
  for (const auto& [text, seconds] : cases) EXPECT_DOUBLE_EQ(parseDuration(text), seconds) << text;
}

TEST(ProgressPatterns, FindTheFirstMatchAnywhereInTheLine) {
  struct Case {
    std::string line;
    std::optional<std::string> duration;
    std::optional<std::string> outTime;
  };
  // A match needs two digits for the hours and "=" directly after out_time, which keeps
  // out_time_us, out_time_ms and negative times away. Only two decimals are taken, so 01.500000
  // becomes 01.50. A "Duration: N/A" does not end the search; a later match in the line is still
  // found.
  const std::vector<Case> cases = {
      {"  Duration: 00:00:03.02, start: 0.000000, bitrate: 1 kb/s\n", "00:00:03.02", std::nullopt},
      {"Duration: N/A, Duration: 00:01:00.00\n", "00:01:00.00", std::nullopt},
      {"Duration: 00:00:03,02\n", "00:00:03,02", std::nullopt},  // any character before the hundredths
      {"Duration: 0:00:03.02\n", std::nullopt, std::nullopt},
      {"out_time=00:00:01.500000\n", std::nullopt, "00:00:01.50"},
      {"out_time_us=1500000\n", std::nullopt, std::nullopt},
      {"out_time_ms=1500000\n", std::nullopt, std::nullopt},
      {"out_time=-00:00:00.040000\n", std::nullopt, std::nullopt},
  };
  // Both searches run on each line, so a case also proves that the other pattern does not match
  // it.
  for (const auto& c : cases) {
    EXPECT_EQ(findDuration(c.line), c.duration) << c.line;
    EXPECT_EQ(findOutTime(c.line), c.outTime) << c.line;
  }
}

TEST(ProgressPatterns, OnlyWholeSizesFfmpegWroteAreReported) {
  std::vector<std::int64_t> sizes;
  std::vector<double> percents;
  // The callbacks write into the two vectors by reference, so these have to be declared before it.
  JobProgress progress([&percents](double percent) { percents.push_back(percent); }, {},
                       [&sizes](std::int64_t written) { sizes.push_back(written); });
  // The total length must be known before an out_time can become a percentage: 5 s of 10 s gives
  // the single 50 expected below.
  progress.onStderrLine("  Duration: 00:00:10.00, start: 0.000000, bitrate: 1 kb/s\n");
  // N/A, 0, 12x and -5 are dropped without a report. The last size does not fit into 32 bits, and
  // its CR LF ending must not spoil the number.
  for (const char* line : {"total_size=N/A\n", "total_size=0\n", "total_size=12x\n", "total_size=-5\n",
                           "total_size=4096\n", "out_time=00:00:05.000000\n", "total_size=9000000000\r\n"}) {
    progress.onStdoutLine(line);
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4096, 9'000'000'000}));
  EXPECT_EQ(percents, (std::vector<double>{50}));
}

// What FFmpeg is asked for is proven by what it does: the jobs' tests (headers
// at the server, inputs refused, sources of every shape). Here only the names.
TEST(OutputNames, FollowTheJobIdAndKey) {
  EXPECT_EQ(convertOutputPath("/d", "9"), "/d/9_convert.mp4");
  EXPECT_EQ(composeOutputPath("/d", "a/b", "1080p"), "/d/a/b_1080p.mp4");
  // The ending is added after .mp4, not put in its place, and removeLeftoverPartials finds
  // leftovers by it.
  EXPECT_EQ(partialPathOf("/d/9_convert.mp4"), "/d/9_convert.mp4.kelvo-part");
}

// A stream choice from outside reaches FFmpeg only as a number it made itself.
TEST(StreamChoice, OnlyShortRunsOfDigitsAreIndices) {
  // Starts with a value so that the first check can see an empty text clear it: no choice is a
  // valid answer, not an error.
  std::optional<int> index = 5;
  EXPECT_TRUE(readStreamIndex("", index));
  EXPECT_EQ(index, std::nullopt);
  EXPECT_TRUE(readStreamIndex("0", index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(readStreamIndex("9999", index));
  EXPECT_EQ(index, 9999);
  // At most four digits and nothing around them, so 9999 passes and 10000 does not. The last entry
  // is a full-width digit, several bytes in UTF-8 and none of them an ASCII digit.
  for (const std::string text : {"-1", "10000", " 1", "1 ", "+1", "0x1", "1,2", "0:v", "1?", "a", "-map", "１"}) {
    EXPECT_FALSE(readStreamIndex(text, index)) << text;
    // A refused text leaves the earlier value alone, here the 9999 read last.
    EXPECT_EQ(index, 9999) << text;
  }
  EXPECT_TRUE(validChoice({}));
  EXPECT_TRUE(validChoice({3, std::nullopt}));
  EXPECT_TRUE(validChoice({0, 9999}));
  EXPECT_FALSE(validChoice({-1, 2}));
  EXPECT_FALSE(validChoice({1, 10000}));
  EXPECT_FALSE(validChoice({std::nullopt, 2}));  // audio alone: FFmpeg would take no video
}

// FFmpeg's description of a DASH manifest lists each Representation as a stream.
TEST(MediaFacts, ListTheFirstInputsVideoAndAudioStreamsWithTheirRepresentation) {
  // The text sets several traps. An id stands before any stream, the tag 0x31637661 looks like a
  // picture size, a data stream has an id that must not replace the audio's, and a second input
  // has a stream of its own.
  const std::string described =
      "Input #0, dash, from 'http://127.0.0.1:1/m.mpd':\n"
      "  Metadata:\n"
      "    id              : not a stream's\n"
      "  Duration: 00:00:03.00, start: -0.023220, bitrate: 6 kb/s\n"
      "  Program 0 \n"
      "  Stream #0:0: Video: h264 (avc1 / 0x31637661), yuv420p, 320x240 [SAR 1:1 DAR 4:3], 133 kb/s, 25 fps (default)\n"
      "    Metadata:\n"
      "      variant_bitrate : 137232\n"
      "      id              : v-240\n"
      "  Stream #0:1[0x101](eng): Video: vp9, yuv420p(tv), 160x120, 25 fps\n"
      "    Metadata:\n"
      "      variant_bitrate : not a number\n"
      "  Stream #0:2(eng): Audio: aac (LC), 44100 Hz, mono, fltp, 69 kb/s (default)\n"
      "    Metadata:\n"
      "      variant_bitrate : 69000\n"
      "      id              : a 1\n"
      "  Stream #0:3: Data: none\n"
      "    Metadata:\n"
      "      id              : 9\n"
      "Input #1, mov,mp4, from 'x.m4a':\n"
      "  Stream #1:0: Audio: aac, 44100 Hz\n"
      "    Metadata:\n"
      "      id              : 7\n";
  const MediaFacts facts = mediaFactsFrom(described);
  EXPECT_DOUBLE_EQ(facts.duration, 3.0);
  // Taken from 320x240 of the first video stream; the later 160x120 does not replace it.
  EXPECT_EQ(facts.height, 240);
  // Each entry holds index, whether it is video, height, bitrate and id. Metadata belongs to the
  // stream above it; a bitrate that is not a number becomes 0, a missing id stays empty, and "a 1"
  // keeps its blank.
  EXPECT_EQ(facts.streams, (std::vector<StreamFacts>{{0, true, 240, 137232, "v-240"},
                                                     {1, true, 120, 0, ""},
                                                     {2, false, 0, 69000, "a 1"}}));
}

TEST(ProbeArguments, PassTheLinkUnquotedAfterTheEndOfOptions) {
  // After "--" a link that begins with a dash is read as an argument, not as an option. Each list
  // element is one argument of its own, so the quotation mark needs no escaping.
  EXPECT_EQ(probeArguments("-x'y"),
            (std::vector<std::string>{"-j", "--default-search", "ytsearch", "--socket-timeout", "30", "--", "-x'y"}));
  EXPECT_EQ(kProbeTimeLimit, std::chrono::seconds(35));  // the bound method's limit
}

}  // namespace
}  // namespace kelvo::media
