// The parse side of the service: signing merge links, reading them back, and
// turning yt-dlp's description into the parse result, on hand-written records
// for the corner cases and on what the real yt-dlp says about media served on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/parse/parse_operation.h"
#include "service/parse/parse_routes.h"
#include "service/parse/parse_result.h"
#include "service/support/fixture_media.h"
#include "util/base64.h"
#include "util/text.h"

namespace kelvo::servicetest {
namespace {

using service::parse::parseAnswer;

using service::parse::buildParseResult;
using service::parse::LinkSigner;
using service::parse::MergeParams;
using service::parse::mergeLinkText;
using service::parse::ParseOperation;
using service::parse::ParseSettings;
using service::parse::probeRecordFrom;
using service::parse::qualityKey;
using service::parse::readMergeParams;
using Json = nlohmann::json;

// Prefix of the links that buildParseResult and mergeLinkText write. The tests hand the same value
// to the code and to the expected strings, and none of them sends a request to it.
constexpr const char* kBase = "http://svc.test";

// One signer shared by the expected links and the code under test, so both sides compute
// signatures with the same key. The static local is built on first use and lives to the end of the
// run, so the returned reference stays valid.
const LinkSigner& signer() {
  static const LinkSigner made("a service key for the tests");
  return made;
}

// The merge link the service must write for these streams, spelled out here:
// the signature covers the record without it, keys sorted, no blanks.
std::string expectedMergeLink(const std::string& video, const std::string& audio, const std::string& referer = "") {
  // The text the signature covers has its keys in alphabetical order: audio_url, header,
  // video_url. The addresses are pasted in without JSON escaping, so callers must pass none that
  // hold a quote or a backslash.
  const std::string covered = R"({"audio_url":")" + audio + R"(","header":{"Referer":")" + referer +
                              R"("},"video_url":")" + video + R"("})";
  // The record itself keeps another order, video_url first and hmac last. Since the whole base64
  // text is compared, a change in this order fails the tests even where the signature would still
  // verify.
  const std::string record = R"({"video_url":")" + video + R"(","audio_url":")" + audio +
                             R"(","header":{"Referer":")" + referer + R"("},"hmac":")" + signer().sign(covered) +
                             R"("})";
  return std::string(kBase) + "/video_merge?params=" + util::base64Encode(record);
}

// The merge link of one rendition of a manifest (no audio address; the streams
// named by their place in FFmpeg's list), spelled out as above.
std::string expectedRenditionLink(const std::string& manifest, int videoStream, int audioStream) {
  // Stream places go in as bare JSON numbers; written as quoted text they would change both the
  // signature and the encoded record.
  const std::string v = std::to_string(videoStream), a = std::to_string(audioStream);
  // Sorted, audio_stream comes before audio_url and video_stream before video_url, because 's'
  // sorts before 'u'. For streams 1 and 2 the text starts {"audio_stream":2,"audio_url":"" and
  // goes on with "video_stream":1 after the header.
  const std::string covered = R"({"audio_stream":)" + a + R"(,"audio_url":"","header":{"Referer":""},"video_stream":)" + v +
                              R"(,"video_url":")" + manifest + R"("})";
  // In the link the two stream fields stand after the header, video before audio, unlike their
  // places in the covered text.
  const std::string record = R"({"video_url":")" + manifest + R"(","audio_url":"","header":{"Referer":""},"video_stream":)" +
                             v + R"(,"audio_stream":)" + a + R"(,"hmac":")" + signer().sign(covered) + R"("})";
  return std::string(kBase) + "/video_merge?params=" + util::base64Encode(record);
}

// A published test vector pins the algorithm and the lower-case hex form, so signing and verifying
// cannot drift together unnoticed. The refusals then vary one thing at a time: the text, the
// signature's length, the key.
TEST(LinkSigner, GivesTheStandardHmacSha256AndVerifiesOnlyExactSignatures) {
  // RFC 4231, test case 2.
  const LinkSigner jefe("Jefe");
  const std::string known = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  EXPECT_EQ(jefe.sign("what do ya want for nothing?"), known);
  EXPECT_TRUE(jefe.verify("what do ya want for nothing?", known));
  EXPECT_FALSE(jefe.verify("what do ya want for nothing!", known));
  // 63 of the 64 digits, all of them right. A comparison that stopped at the end of the shorter
  // text would accept this one, and the empty signature below as well.
  EXPECT_FALSE(jefe.verify("what do ya want for nothing?", known.substr(0, 63)));
  EXPECT_FALSE(jefe.verify("what do ya want for nothing?", ""));
  EXPECT_FALSE(LinkSigner("Jeff").verify("what do ya want for nothing?", known));
  // An empty key is refused when the signer is made, so a missing setting shows up there and not
  // as links signed with nothing.
  EXPECT_THROW(LinkSigner(""), std::invalid_argument);
  EXPECT_EQ(LinkSigner::randomKey().size(), 32u);
  // Two calls must differ; a key that was fixed or made once and reused would compare equal here.
  EXPECT_NE(LinkSigner::randomKey(), LinkSigner::randomKey());
}

// One valid link is made and read back first. The refused cases are then derived from it or signed
// afresh, so each differs from an accepted record in a known way.
TEST(MergeParams, ReadsBackOnlyRecordsThisServiceSignedUnalteredForTheCustomerInTime) {
  // The expiry lies 86,400 seconds, one day, after kNow, so the plain check falls well inside the
  // link's life.
  constexpr std::int64_t kCustomer = 7, kExpires = 1'800'086'400, kNow = 1'800'000'000;
  // The scoped signer puts the customer and the expiry into the records it signs. Reading back
  // uses the unscoped signer(), which has the same key, and takes the customer and the time to
  // compare with from the check.
  const LinkSigner mine = signer().scoped({kCustomer, kExpires});
  const service::parse::LinkCheck check{kCustomer, kNow};
  const MergeParams streams{"http://127.0.0.1:1/v.mp4", "http://127.0.0.1:1/a.m4a", "https://site.test/"};
  const std::string link = mergeLinkText(kBase, streams, mine);
  ASSERT_TRUE(link.starts_with(std::string(kBase) + "/video_merge?params="));
  // Cuts the value out of the link, since readMergeParams takes what follows "params=" and not the
  // whole address; 7 is the length of that name with its equals sign.
  const std::string params = link.substr(link.rfind("params=") + 7);

  const auto good = readMergeParams(params, signer(), check);
  ASSERT_TRUE(good.ok()) << service::say(good.refusal(), "en");
  EXPECT_EQ(good->videoUrl, streams.videoUrl);
  EXPECT_EQ(good->audioUrl, streams.audioUrl);
  EXPECT_EQ(good->referer, streams.referer);
  // A job taken from the queue is not held to the expiry.
  EXPECT_TRUE(readMergeParams(params, signer(), {kCustomer, std::nullopt}).ok());
  // The last second in which the link still works. Together with the "expired" case, which reads
  // at exactly kExpires, this fixes the boundary: now must be less than the expiry.
  EXPECT_TRUE(readMergeParams(params, signer(), {kCustomer, kExpires - 1}).ok());

  Json record = Json::parse(*util::base64Decode(params));
  EXPECT_EQ(record["customer"], kCustomer);
  EXPECT_EQ(record["expires"], kExpires);
  // Encodes a changed record without signing it again, so it still carries the hmac of the
  // original values. dump() sorts the keys, but that is not what gets these records refused:
  // signedAsIs writes sorted keys too, and its valid record is accepted below.
  const auto encoded = [](const Json& value) { return util::base64Encode(value.dump()); };
  Json otherVideo = record;
  otherVideo["video_url"] = "http://127.0.0.1:1/secret";
  Json otherReferer = record;
  otherReferer["header"]["Referer"] = "https://elsewhere.test/";
  Json otherCustomer = record;
  otherCustomer["customer"] = kCustomer + 1;
  // Moving the expiry by an hour would lengthen the link's life if the field were left out of the
  // signature.
  Json laterExpiry = record;
  laterExpiry["expires"] = kExpires + 3600;
  Json unsignedRecord = record;
  unsignedRecord.erase("hmac");
  // The signature covers the whole record apart from hmac, so an unknown field changes the covered
  // text too and cannot be slipped in unnoticed.
  Json extraField = record;
  extraField["extra"] = 1;
  // The reader has to check that hmac is a text before using it as one; a wrong type must end in a
  // refusal, not in an exception.
  Json numberSignature = record;
  numberSignature["hmac"] = 5;
  std::string deep;
  // Opens 100,000 lists and closes none. A reader that went one call deeper per bracket could
  // exhaust the stack, while the test expects an ordinary refusal.
  for (int i = 0; i < 100'000; ++i) deep += "[";
  // Same streams, customer and expiry as the valid link, so the key is the one difference.
  const std::string foreign = mergeLinkText(kBase, streams, LinkSigner("another key").scoped({kCustomer, kExpires}));
  // Signed with the right key but without customer and expires. The signature alone must not be
  // enough, or such a link would work for anyone and for ever.
  const std::string unscoped = mergeLinkText(kBase, streams, signer());
  // Gives the params of a correctly signed link for these streams. Cases built with it get past
  // the signature, so their refusal has to come from the checks on the values themselves.
  const auto signedLink = [&](const MergeParams& named) {
    const std::string text = mergeLinkText(kBase, named, mine);
    return text.substr(text.rfind("params=") + 7);
  };
  // A record signed as this service signs, whatever its fields hold.
  const auto signedAsIs = [&](Json chosen) {
    // The customer and the expiry must be in place before signing, since the signature covers
    // them. The record is taken by value, so the caller's copy stays unsigned and can be used
    // again.
    chosen["customer"] = kCustomer;
    chosen["expires"] = kExpires;
    // The right side of an assignment is evaluated first (guaranteed since C++17), so dump() still
    // sees the record without hmac. With the key inserted earlier, even as null, the signature
    // would cover it and would not verify.
    chosen["hmac"] = mine.sign(chosen.dump());
    return util::base64Encode(chosen.dump());
  };
  const Json manifestRecord = {{"video_url", "http://a.test/m.mpd"}, {"audio_url", ""}, {"header", {{"Referer", ""}}}};
  // A null argument leaves the field out instead of writing null, which lets the cases tell a
  // missing stream from one of the wrong type. The parameters are Json so that texts, negatives
  // and fractions can be signed too.
  const auto withStreams = [&](Json video, Json audio) {
    Json chosen = manifestRecord;
    if (!video.is_null()) chosen["video_stream"] = video;
    if (!audio.is_null()) chosen["audio_stream"] = audio;
    return signedAsIs(chosen);
  };

  // A rendition's streams read back as signed; a record without them as before.
  const MergeParams rendition{"http://a.test/m.mpd", "", "", {1, 2}};
  // The round trip must keep which stream is which: {1, 2} is video 1 and audio 2, as written by
  // the signer.
  const auto read = readMergeParams(signedLink(rendition), signer(), check);
  ASSERT_TRUE(read.ok()) << service::say(read.refusal(), "en");
  EXPECT_EQ(read->streams, (media::StreamChoice{1, 2}));
  // The first link named no streams, so its choice must equal a default one. That is how a reader
  // of MergeParams tells a plain pair of addresses from a rendition.
  EXPECT_EQ(good->streams, media::StreamChoice{});
  // Stream 0 is a valid place and must not be taken for "none", and a video stream may stand
  // without an audio stream. The reverse, audio without video, is among the refused cases.
  EXPECT_TRUE(readMergeParams(withStreams(0, nullptr), signer(), check).ok());
  Json otherStream = Json::parse(*util::base64Decode(signedLink(rendition)));
  // 0 is a valid stream as well, so this record can be refused for its signature but not for its
  // value.
  otherStream["video_stream"] = 0;

  // The check belongs to the case because two of the cases use the untouched valid params and
  // change just the customer or the time.
  struct Case {
    std::string what;
    std::string params;
    service::parse::LinkCheck check;
  };
  // The cases reach different stages of reading: text that does not decode or parse, signatures
  // that do not match, a valid link for the wrong customer or time, and correctly signed records
  // whose values are still unacceptable. The last group shows that a valid signature does not
  // replace the checks on addresses, line breaks and stream numbers.
  const std::vector<Case> refused = {
      {"altered video address", encoded(otherVideo), check},
      {"altered referer", encoded(otherReferer), check},
      {"altered customer", encoded(otherCustomer), check},
      {"altered expiry", encoded(laterExpiry), check},
      {"no signature", encoded(unsignedRecord), check},
      {"added field", encoded(extraField), check},
      {"signature not a text", encoded(numberSignature), check},
      {"another service's key", foreign.substr(foreign.rfind("params=") + 7), check},
      {"signed before links named their customer", unscoped.substr(unscoped.rfind("params=") + 7), check},
      {"another customer's link", params, {kCustomer + 1, kNow}},
      {"expired", params, {kCustomer, kExpires}},
      {"not base64", "%%%not-base64", check},
      {"base64 of no JSON", util::base64Encode("video_url=x"), check},
      {"a JSON list", util::base64Encode("[1,2]"), check},
      {"nested 100,000 deep", util::base64Encode(deep), check},
      {"empty", "", check},
      {"signed, but not a web address", signedLink({"file:///etc/passwd", "", ""}), check},
      {"signed, but a line break in the video address", signedLink({"http://a.test/v\r\nX-Evil: 1", "", ""}), check},
      {"signed, but a line break in the referer", signedLink({"http://a.test/v", "", "http://a.test/\r\nCookie: x"}), check},
      {"signed, but a line break in the audio address", signedLink({"http://a.test/v", "http://a.test/a\n", ""}), check},
      {"altered video stream", encoded(otherStream), check},
      {"signed, but a video stream as text", withStreams("0 -i file:x", 2), check},
      {"signed, but a negative video stream", withStreams(-1, 2), check},
      {"signed, but an audio stream past any list", withStreams(0, 10000), check},
      {"signed, but a fractional audio stream", withStreams(0, 1.5), check},
      {"signed, but an audio stream without a video stream", withStreams(nullptr, 2), check},
  };
  for (const auto& [what, value, against] : refused) {
    // The assertion comes first because refusal() is meant for an answer that is not ok. `what` is
    // printed on failure, since the loop gives each case the same line.
    const auto answer = readMergeParams(value, signer(), against);
    ASSERT_FALSE(answer.ok()) << what;
    EXPECT_FALSE(service::say(answer.refusal(), "en").empty()) << what;
  }
  // These two refusals have their own wording, because the user can act on them by parsing again.
  // The loop above asks only that some text is there.
  EXPECT_EQ(service::say(readMergeParams(params, signer(), {kCustomer, kExpires}).refusal(), "en"),
            "This download link has expired; please parse the video again.");
  EXPECT_EQ(service::say(readMergeParams(params, signer(), {kCustomer + 1, kNow}).refusal(), "en"),
            "This download link was made for another account; please parse the video again.");
}

// The tool's warnings and its record arrive in one text, so lines are tried in turn. A brace
// inside a warning does not make it a record, and of two records the first wins: "a", not "b".
TEST(ParseResult, ProbeRecordIsTheFirstJsonLineAmongTheToolsMessages) {
  EXPECT_EQ(probeRecordFrom("WARNING: {odd}\n{\"id\":\"a\"}\n{\"id\":\"b\"}\nWARNING: done }\n")->at("id"), "a");
  // Blanks before the brace and a carriage return at the line's end do not hide the record.
  EXPECT_EQ(probeRecordFrom("\r\n  {\"id\":\"c\"}\r\n")->at("id"), "c");
  EXPECT_FALSE(probeRecordFrom(""));
  // The marker for a probe that ran out of time goes through the same function and must not pass
  // for a record. Neither must a line that starts with a brace but does not parse, nor, below,
  // valid JSON that is a list and not an object.
  EXPECT_FALSE(probeRecordFrom(media::kProbeTimedOut));
  EXPECT_FALSE(probeRecordFrom("ERROR: Unsupported URL\n{broken\n"));
  EXPECT_FALSE(probeRecordFrom("[1,2]\n"));
}

// Each case drops or spoils the preferred source, so the next one has to take over.
TEST(ParseResult, QualityKeyIsTheNoteThenTheHeightThenTheFormatId) {
  // A usable note wins even when a height is known: "1080p60 HDR" stays whole. "DASH video" is
  // passed over, so height 240 gives "240p"; null or empty fields count as missing. Slashes and
  // ampersands become hyphens, so "hls/1&x" turns into "hls-1-x".
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"format_note", "1080p"}, {"height", 1080}, {"format_id", "137"}}, "1080p"},
      {{{"format_note", "1080p60 HDR"}, {"height", 1080}, {"format_id", "337"}}, "1080p60 HDR"},
      {{{"format_note", "medium"}, {"format_id", "m"}}, "medium"},
      {{{"format_note", "DASH video"}, {"height", 240}, {"format_id", "0"}}, "240p"},
      {{{"format_note", nullptr}, {"height", 720}, {"format_id", "hls-720"}}, "720p"},
      {{{"format_note", ""}, {"height", nullptr}, {"format_id", "mp4"}}, "mp4"},
      {{{"format_id", "hls/1&x"}}, "hls-1-x"},
      {{{"format_note", "a/b"}}, "a-b"},
  };
  for (const auto& [format, key] : cases) EXPECT_EQ(qualityKey(format), key) << format.dump();
}

Json format(std::string id, std::string note, std::string ext, std::string vcodec, std::string acodec,
            std::string protocol = "https") {
  Json f = {{"format_id", id},   {"ext", ext},       {"video_ext", vcodec == "none" ? "none" : ext},
            {"vcodec", vcodec},  {"acodec", acodec}, {"audio_ext", acodec == "none" ? "none" : ext},
            {"protocol", protocol}, {"url", "https://cdn.test/" + id}};
  // An empty note leaves the field out altogether, as opposed to the empty and null notes tried in
  // the quality key cases.
  if (!note.empty()) f["format_note"] = note;
  return f;
}

Json withHeight(Json f, int height) {
  f["height"] = height;
  return f;
}

// Quality keys in table order and the link of each, from a record with these formats.
std::vector<std::pair<std::string, std::string>> table(const Json& formats) {
  // No FFmpeg facts are passed, so keys and order come from the record alone. The rows are copied
  // in the result's own order, which makes the comparison cover the order as well as the links.
  const auto result = buildParseResult(Json{{"id", "x"}, {"formats", formats}}, kBase, signer());
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [key, link] : result["video"].items()) rows.emplace_back(key, link.get<std::string>());
  return rows;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Expected links are full merge links, so choosing the wrong audio shows up as a different address
// inside the encoded record.
TEST(ParseResult, TableFollowsThePagesOrderAndJoinsVideoOnlyFormatsWithTheBestAudio) {
  const std::string cdn = "https://cdn.test/";
  struct Case {
    const char* what;
    Json formats;
    Rows rows;
  };
  // In the WebM case "1080p60" holds the taken key "1080p" and is dropped, while "1440p" is kept.
  // It stands second although taller, because those formats carry no height field and the sort
  // does not read the key. With heights given, as in the case after it, the 1080 WebM row goes
  // before the MP4 ones.
  const std::vector<Case> cases = {
      {"muxed formats become plain links, a later note replaces the stream in place",
       {format("18", "360p", "mp4", "avc1", "mp4a"), format("22a", "720p", "mp4", "avc1", "mp4a"),
        format("22b", "720p", "mp4", "avc1", "mp4a")},
       {{"360p", cdn + "18"}, {"720p", cdn + "22b"}}},
      {"video-only formats are joined with the last M4A audio, preferred over WebM audio",
       {format("139", "low", "m4a", "none", "mp4a"), format("140", "medium", "m4a", "none", "mp4a"),
        format("251", "medium", "webm", "none", "opus"), format("137", "1080p", "mp4", "avc1", "none")},
       {{"1080p", expectedMergeLink(cdn + "137", cdn + "140")}}},
      {"without an M4A audio the last audio of any kind is used",
       {format("250", "low", "webm", "none", "opus"), format("251", "medium", "webm", "none", "opus"),
        format("137", "1080p", "mp4", "avc1", "none")},
       {{"1080p", expectedMergeLink(cdn + "137", cdn + "251")}}},
      {"without any audio a video-only format is still offered as it is",
       {format("137", "1080p", "mp4", "avc1", "none")},
       {{"1080p", cdn + "137"}}},
      {"MP4 keys first; a WebM format whose key holds one already taken is left out",
       {format("248", "1080p60", "webm", "vp9", "none"), format("271", "1440p", "webm", "vp9", "none"),
        format("137", "1080p", "mp4", "avc1", "none"), format("140", "medium", "m4a", "none", "mp4a"),
        format("248b", "1080p", "webm", "vp9", "none")},
       {{"1080p", expectedMergeLink(cdn + "137", cdn + "140")},
        {"1440p", expectedMergeLink(cdn + "271", cdn + "140")}}},
      {"rows stand tallest first (yt-dlp lists the worst first), rows of unknown height after them",
       {withHeight(format("h360", "", "mp4", "avc1", "mp4a", "m3u8_native"), 360), format("odd", "", "mp4", "avc1", "mp4a"),
        withHeight(format("h720", "", "mp4", "avc1", "mp4a", "m3u8_native"), 720),
        withHeight(format("h1080", "", "webm", "vp9", "opus"), 1080)},
       {{"1080p", cdn + "h1080"}, {"720p", cdn + "h720"}, {"360p", cdn + "h360"}, {"odd", cdn + "odd"}}},
      {"formats FFmpeg cannot fetch from one address and storyboards are left out",
       {format("sb0", "storyboard", "mhtml", "none", "none", "mhtml"),
        format("d1", "DASH video", "mp4", "avc1", "none", "http_dash_segments"),
        format("f4", "", "flv", "h264", "aac", "f4m"), format("hls-1", "", "mp4", "avc1", "mp4a", "m3u8_native")},
       {{"hls-1", cdn + "hls-1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(table(c.formats), c.rows) << c.what;
}

TEST(ParseResult, FieldsInThePagesOrderWithCoverThroughTheServiceAndSubtitlesAsWebVtt) {
  // There is no formats list, so the record's own address becomes the single row, named by
  // format_id "0". The subtitles try three situations: a WebVTT entry among others, SRT alone, and
  // a kind that is not offered.
  const Json record = {
      {"id", "abc"},
      {"title", "A title \"quoted\""},
      {"thumbnail", "https://img.test/a.jpg?x=1"},
      {"duration", 61.5},
      {"subtitles",
       {{"en", {{{"ext", "srv1"}, {"url", "https://s.test/en.srv1"}},
                {{"ext", "srt"}, {"url", "https://s.test/en.srt"}},
                {{"ext", "vtt"}, {"url", "https://s.test/en.vtt"}, {"name", "English"}}}},
        {"fr", {{{"ext", "srt"}, {"url", "https://s.test/fr.srt"}}}},
        {"xx", {{{"ext", "json3"}, {"url", "https://s.test/xx.json3"}}}}}},
      {"url", "https://cdn.test/only.mp4"},
      {"ext", "mp4"},
      {"format_id", "0"}};
  // Compared as text, so the order of the fields counts too. "fr" is announced as vtt although its
  // address is the SRT one, and takes the language code for want of a name; "xx" has neither kind
  // and disappears. The thumbnail goes base64-encoded into the service's own /dimg address.
  const std::string expected =
      R"({"title":"A title \"quoted\"","cover":"http://svc.test/dimg?url=)" +
      util::base64Encode("https://img.test/a.jpg?x=1") +
      R"(","duration":61.5,"subtitles":{"en":[{"ext":"vtt","name":"English","url":"https://s.test/en.vtt"}],)"
      R"("fr":[{"ext":"vtt","name":"fr","url":"https://s.test/fr.srt"}]},"video":{"0":"https://cdn.test/only.mp4"},)"
      R"("play_url":""})";
  EXPECT_EQ(buildParseResult(record, kBase, signer()).dump(), expected);

  // A length no one knows is left out rather than shown as 0.
  const auto bare = buildParseResult(Json{{"id", "id-only"}, {"formats", Json::array()}}, kBase, signer());
  // Without a title the id stands in, and a missing thumbnail gives an empty cover. An empty video
  // table is no error at this level; ParseOperation is what refuses it.
  EXPECT_EQ(bare.dump(), R"({"title":"id-only","cover":"","subtitles":{},"video":{},"play_url":""})");
}

TEST(ParseResult, SegmentedDashAloneGivesARowPerRenditionFfmpegListsElseTheWholeManifest) {
  // Three segmented formats, none of which can be fetched from one address on its own. What makes
  // them usable is the manifest named by the two video formats.
  Json low = format("1", "DASH video", "mp4", "avc1", "none", "http_dash_segments");
  low["height"] = 120;
  low["manifest_url"] = "https://cdn.test/m.mpd";
  // Copied after manifest_url is set, so both heights name the same manifest. The taller one
  // supplies the name of the fallback row, "240p".
  Json high = low;
  high["height"] = 240;
  const Json audio = format("2", "DASH audio", "m4a", "none", "mp4a", "http_dash_segments");
  const std::string manifest = "https://cdn.test/m.mpd";
  using media::StreamFacts;
  // In the stream entries the values are, in order, the place in FFmpeg's list, whether it is
  // video, the height (0 when unknown), the bitrate and the Representation it belongs to.
  struct Case {
    const char* what;
    std::vector<StreamFacts> streams;  // as FFmpeg lists the manifest's
    Rows rows;
  };
  // With two videos of height 240, stream 1 wins by 900 to 300, and audio 3 by 128 to 64, giving
  // the pair (1, 3). In the muxed case streams 0 and 1 share a Representation, so 240p keeps audio
  // 1 at 32 although audio 3 has 128; stream 2 has no audio of its own and takes audio 3.
  const std::vector<Case> cases = {
      {"FFmpeg could not read the manifest: the manifest under its best height", {}, {{"240p", manifest}}},
      {"each height with the manifest's audio, tallest first",
       {{0, true, 120, 100, "v1"}, {1, true, 240, 200, "v2"}, {2, false, 0, 64, "a"}},
       {{"240p", expectedRenditionLink(manifest, 1, 2)}, {"120p", expectedRenditionLink(manifest, 0, 2)}}},
      {"of two at one height the higher bitrate; of two audios the higher bitrate",
       {{0, true, 240, 300, "x"}, {1, true, 240, 900, "y"}, {2, false, 0, 64, "a"}, {3, false, 0, 128, "b"}},
       {{"240p", expectedRenditionLink(manifest, 1, 3)}}},
      {"a Representation holding its own audio keeps it",
       {{0, true, 240, 900, "muxed"}, {1, false, 0, 32, "muxed"}, {2, true, 120, 100, "v"}, {3, false, 0, 128, "a"}},
       {{"240p", expectedRenditionLink(manifest, 0, 1)}, {"120p", expectedRenditionLink(manifest, 2, 3)}}},
      {"video of no known height is no row", {{0, true, 0, 100, "v"}, {1, false, 0, 64, "a"}}, {{"240p", manifest}}},
  };
  // The formats stay the same throughout and only the facts change, so differences between the
  // rows come from what FFmpeg listed.
  for (const auto& c : cases) {
    media::MediaFacts facts;
    facts.streams = c.streams;
    const auto result =
        buildParseResult(Json{{"id", "x"}, {"formats", {low, high, audio}}}, kBase, signer(), facts);
    Rows rows;
    for (const auto& [key, link] : result["video"].items()) rows.emplace_back(key, link.get<std::string>());
    EXPECT_EQ(rows, c.rows) << c.what;
  }
  // A manifest without audio: each rendition alone.
  media::MediaFacts silent;
  // One video stream and no audio, which must still give a merge link, because the manifest alone
  // does not say which rendition is wanted.
  silent.streams = {{0, true, 240, 1, ""}};
  const auto result = buildParseResult(Json{{"id", "x"}, {"formats", {high}}}, kBase, signer(), silent);
  const std::string link = result["video"]["240p"];
  const Json record = Json::parse(*util::base64Decode(link.substr(link.rfind("params=") + 7)));
  EXPECT_EQ(record["video_stream"], 0);
  // The field must be absent, not null or a made-up number: the reader tells "no audio stream" by
  // its absence.
  EXPECT_FALSE(record.contains("audio_stream"));
}

// --- the real yt-dlp on media served on 127.0.0.1 ---

std::string ytdlp() { return std::string(util::trimmed(runCommand("command -v yt-dlp"))); }

// The fixtures are 3 s long; FFmpeg reads the length of the longer stream.
void expectFixtureLength(const nlohmann::ordered_json& result) {
  // ASSERT leaves this helper but not the test that called it. It is needed here because reading a
  // missing key from a const JSON object with [] is not defined.
  ASSERT_TRUE(result.contains("duration")) << result.dump();
  EXPECT_GE(result["duration"].get<double>(), 2.9) << result.dump();
  EXPECT_LE(result["duration"].get<double>(), 3.2) << result.dump();
}

// `expected`: nothing when the answer must leave the length out, -1 for the
// fixture's own length, else the length itself.
void expectDuration(const nlohmann::ordered_json& answer, std::optional<double> expected, const std::string& what) {
  // The key itself has to be absent; a null or a 0 would fail here.
  if (!expected) {
    EXPECT_FALSE(answer.contains("duration")) << what << ": " << answer.dump();
  } else if (*expected < 0) {
    expectFixtureLength(answer);
  } else {
    // An exact comparison is fine for these numbers: 42.5 and 7 come straight from the fake record
    // and are not measured.
    EXPECT_EQ(answer["duration"], *expected) << what;
  }
}

// GoogleTest builds a new fixture object for each test, so each one gets its own site and its own
// operation.
class RealProbe : public ::testing::Test {
 protected:
  FixtureSite site;
  // Uses the yt-dlp found on the PATH and the system's FFmpeg. signer() is the one the expected
  // links use, so the merge links can be compared in full.
  ParseOperation operation{ParseSettings{ytdlp(), kBase, media::kProbeTimeLimit, systemFfmpeg()}, signer()};
};

TEST_F(RealProbe, DirectFileIsOnePlainLinkNamedByTheHeightFfmpegReads) {
  // parse gives the outcome and parseAnswer turns it into the answer for a language. State 0 means
  // success with an object as message; otherwise the message is a text, which is why the state is
  // asserted before any field is read.
  const auto answer = parseAnswer(operation.parse(site.url("clip.mp4")), "en");
  ASSERT_EQ(answer.state, 0) << answer.message.dump();
  // yt-dlp knows neither its length nor its height: FFmpeg tells both.
  EXPECT_EQ(answer.message["video"].dump(), R"({"240p":")" + site.url("clip.mp4") + R"("})");
  expectFixtureLength(answer.message);
}

TEST_F(RealProbe, DashManifestWithSplitStreamsGivesOneMergeLinkPerHeightBestFirst) {
  // The blanks and the line break around the link stand for a careless paste and must be trimmed
  // before yt-dlp gets it.
  const auto answer = parseAnswer(operation.parse("  " + site.url("dash/manifest.mpd") + "\n"), "en");
  ASSERT_EQ(answer.state, 0) << answer.message.dump();
  EXPECT_EQ(answer.message["title"], "manifest");
  expectFixtureLength(answer.message);
  const auto& video = answer.message["video"];
  // The size is asserted before the rows are walked, since std::next on a table with fewer rows
  // would step past its end.
  ASSERT_EQ(video.size(), 2u) << video.dump();
  const auto first = video.begin();
  EXPECT_EQ(first.key(), "240p");
  // In the fixture, stream 0 is the 240 video, stream 1 the 120 video and stream 2 the audio they
  // share, so both links name the same audio file.
  EXPECT_EQ(first.value(), expectedMergeLink(site.url("dash/ffmpeg-stream0.mp4"), site.url("dash/ffmpeg-stream2.mp4")));
  EXPECT_EQ(std::next(first).key(), "120p");
  EXPECT_EQ(std::next(first).value(),
            expectedMergeLink(site.url("dash/ffmpeg-stream1.mp4"), site.url("dash/ffmpeg-stream2.mp4")));
}

TEST_F(RealProbe, HlsVariantsArePlainLinksNamedByHeightBestFirst) {
  const auto answer = parseAnswer(operation.parse(site.url("hls/master.m3u8")), "en");
  ASSERT_EQ(answer.state, 0) << answer.message.dump();
  // The variants carry their own sound, so no merge link is needed and each row is the address of
  // the variant's playlist, not of the master.
  EXPECT_EQ(answer.message["video"].dump(), R"({"240p":")" + site.url("hls/v0/index.m3u8") + R"(","120p":")" +
                                                site.url("hls/v1/index.m3u8") + R"("})");
  expectFixtureLength(answer.message);
}

TEST_F(RealProbe, SegmentedDashGivesOneMergeLinkPerRenditionTallestFirst) {
  // Unlike the split manifest above, the pieces have no single address each. The links therefore
  // name the manifest itself and pick streams from it by number.
  const std::string manifest = site.url("dash-live/manifest.mpd");
  const auto answer = parseAnswer(operation.parse(manifest), "en");
  ASSERT_EQ(answer.state, 0) << answer.message.dump();
  // FFmpeg lists the manifest's videos in its order (240, then 120), then its audio.
  EXPECT_EQ(answer.message["video"].dump(), R"({"240p":")" + expectedRenditionLink(manifest, 0, 2) + R"(","120p":")" +
                                                expectedRenditionLink(manifest, 1, 2) + R"("})");
  expectFixtureLength(answer.message);
}

// What yt-dlp says, against what FFmpeg can read from the stream it names:
// the length and the name come from whichever knows, and are left as they
// are (or out) when neither does.
TEST(ParseOperation, LengthAndHeightFromYtdlpElseFromFfmpegElseLeftOut) {
  FixtureSite site;
  testing::TempDir dir;
  const std::string clip = site.url("clip.mp4");
  // An address on the running server with no file behind it: FFmpeg gets an answer but no media,
  // and the parse must succeed all the same.
  const std::string missing = site.server().url("/missing.mp4");
  // `extra` is pasted in before "formats", so it must be empty or end with a comma. The format has
  // neither note nor height; without help from FFmpeg its key falls back to the format_id, "mp4".
  const auto file = [](const std::string& url, const char* extra) {
    return std::string(R"({"id":"v","title":"t",)") + extra + R"("formats":[{"format_id":"mp4","ext":"mp4","protocol":"http","url":")" +
           url + R"("}]})";
  };
  struct Case {
    const char* what;
    std::string record;
    std::string ffmpegPath;
    std::optional<double> duration;  // nothing: left out; -1: the fixture's length
    std::string key;
  };
  // A length of 0 counts as unknown, so FFmpeg's takes its place. In the last case the clip is 240
  // high but the record says 480, and "480p" must stand: FFmpeg fills gaps and does not overrule.
  const std::vector<Case> cases = {
      {"yt-dlp knows the length", file(clip, R"("duration":42.5,)"), systemFfmpeg(), 42.5, "240p"},
      {"yt-dlp knows nothing", file(clip, ""), systemFfmpeg(), -1, "240p"},
      {"yt-dlp says 0 seconds", file(clip, R"("duration":0,)"), systemFfmpeg(), -1, "240p"},
      {"FFmpeg cannot read the stream", file(missing, ""), systemFfmpeg(), std::nullopt, "mp4"},
      {"no FFmpeg", file(clip, ""), "", std::nullopt, "mp4"},
      {"a height from yt-dlp stands", std::string(R"({"id":"v","duration":7,"formats":[{"format_id":"x","ext":"mp4","height":480,"protocol":"http","url":")") + clip + R"("}]})",
       systemFfmpeg(), 7, "480p"},
  };
  for (const auto& c : cases) {
    const std::string tool = (dir / "fake-ytdlp").string();
    // The fake tool prints its record whatever arguments it gets, so the page link passed to parse
    // is never fetched by it. The quoted 'EOF' keeps the shell from expanding anything in the
    // record, and 0755 makes the script executable.
    mediatest::writeFile(tool, "#!/bin/sh\ncat <<'EOF'\n" + c.record + "\nEOF\n", 0755);
    const ParseOperation operation(ParseSettings{tool, kBase, media::kProbeTimeLimit, c.ffmpegPath}, signer());
    const auto answer = parseAnswer(operation.parse("https://site.test/page"), "en");
    ASSERT_EQ(answer.state, 0) << c.what << ": " << answer.message.dump();
    EXPECT_EQ(answer.message["video"].begin().key(), c.key) << c.what;
    expectDuration(answer.message, c.duration, c.what);
  }
}

// A link naming a media file has FFmpeg read it while yt-dlp runs. What
// FFmpeg read counts only where yt-dlp names that same stream, with no
// referer, and leaves the length or the height out; the answer is the same as
// if FFmpeg had read the stream yt-dlp named after it.
TEST(ParseOperation, WhatFfmpegReadOfTheLinkMeanwhileCountsOnlyForTheStreamYtdlpNames) {
  FixtureSite site;
  testing::TempDir dir;
  const std::string clip = site.url("clip.mp4");
  const std::string missing = site.server().url("/missing.mp4");
  // Counts the requests so far whose path ends the given address. The comparison minds case, so
  // requests for CLIP.MP4 do not count as reads of clip.mp4. The list is held in a variable so
  // that both iterators belong to the same one.
  const auto reads = [&](const std::string& url) {
    const auto seen = site.server().requests();
    return std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return url.ends_with(r.path); });
  };
  // How often FFmpeg asks for the clip to read its head once.
  media::readMediaFacts(systemFfmpeg(), clip, "", std::chrono::steady_clock::now() + media::kProbeTimeLimit);
  // One read of the head may take several requests, so this number is the unit for the counts
  // below: if it were 3, one expected read would mean 3 requests.
  const long once = reads(clip);
  // With a unit of 0 the later comparisons would expect no requests at all and say nothing about
  // reads.
  ASSERT_GT(once, 0);

  // As in the test above, with room for headers inside the format; `headers` too must be empty or
  // end with a comma.
  const auto file = [](const std::string& url, const char* extra, const char* headers = "") {
    return std::string(R"({"id":"v","title":"t",)") + extra + R"("formats":[{"format_id":"mp4","ext":"mp4","protocol":"http",)" +
           headers + R"("url":")" + url + R"("}]})";
  };
  struct Case {
    const char* what;
    std::string link;
    std::string record;
    std::optional<double> duration;  // nothing: left out; -1: the fixture's length
    std::string key;
    // FFmpeg's reads of the clip during the parse, in heads read; -1 where a
    // read that was not needed may or may not have asked before it was stopped.
    long clipReads;
  };
  // In the case with the unreadable stream the link itself is a readable clip, yet the length must
  // stay out and the key "mp4": facts about the link must not be credited to another stream.
  // CLIP.MP4 differs from the named stream by case alone, so the clip has to be read once for
  // itself. The last link has no media extension, so its one read comes after yt-dlp has answered.
  const std::vector<Case> cases = {
      {"yt-dlp names the link", clip, file(clip, ""), -1, "240p", 1},
      {"yt-dlp names a stream other than the link", site.url("CLIP.MP4"), file(clip, ""), -1, "240p", 1},
      {"yt-dlp names a stream FFmpeg cannot read", clip, file(missing, ""), std::nullopt, "mp4", -1},
      {"yt-dlp names the link with a referer", clip, file(clip, "", R"("http_headers":{"Referer":"https://site.test/"},)"),
       -1, "240p", -1},
      {"yt-dlp knows the length and height", clip,
       std::string(R"({"id":"v","duration":7,"formats":[{"format_id":"x","ext":"mp4","height":480,"protocol":"http","url":")") +
           clip + R"("}]})",
       7, "480p", -1},
      {"a link naming no file", site.server().url("/files/clip"), file(clip, ""), -1, "240p", 1},
  };
  for (const auto& c : cases) {
    const std::string tool = (dir / "fake-ytdlp").string();
    mediatest::writeFile(tool, "#!/bin/sh\ncat <<'EOF'\n" + c.record + "\nEOF\n", 0755);
    const ParseOperation operation(ParseSettings{tool, kBase, media::kProbeTimeLimit, systemFfmpeg()}, signer());
    // The server's list keeps growing across the cases, so the count is taken just before the
    // parse and subtracted afterwards.
    const long before = reads(clip);
    const auto answer = parseAnswer(operation.parse(c.link), "en");
    ASSERT_EQ(answer.state, 0) << c.what << ": " << answer.message.dump();
    EXPECT_EQ(answer.message["video"].begin().key(), c.key) << c.what;
    expectDuration(answer.message, c.duration, c.what);
    if (c.clipReads >= 0) {
      EXPECT_EQ(reads(clip) - before, c.clipReads * once) << c.what;
    }
  }
  // The read that counted carried the referer yt-dlp gave.
  const auto seen = site.server().requests();
  // Just one of the records gives this referer, so finding it on a request proves that FFmpeg read
  // the stream again with the header instead of keeping what it had read of the bare link.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& r) {
    const auto referer = r.headers.find("Referer");
    return referer != r.headers.end() && referer->second == "https://site.test/";
  }));
}

TEST_F(RealProbe, AnUnreadableLinkIsRefusedInThePagesLanguage) {
  const std::string link = site.server().url("/missing");
  // The language is chosen in parseAnswer and not in parse, so one kind of refusal yields either
  // text.
  EXPECT_EQ(parseAnswer(operation.parse(link), "cn").message, "无法读取此链接：网站没有提供视频、拒绝了请求或无法访问。");
  EXPECT_EQ(parseAnswer(operation.parse(link), "en").message,
            "This link could not be read: the site gave no video, refused the request or could not be reached.");
}

TEST_F(RealProbe, LinksThatGiveNothingAnswerAReadableRefusal) {
  // Three ways to get nothing: a server that answers without a file, a link that is blank once
  // trimmed, and a port where no one is expected to listen.
  for (const std::string& link : {site.server().url("/missing"), std::string("   "),
                                  std::string("http://127.0.0.1:9/nothing-listens-here.mp4")}) {
    const auto answer = parseAnswer(operation.parse(link), "en");
    EXPECT_NE(answer.state, 0) << link;
    ASSERT_TRUE(answer.message.is_string()) << link;
    // More than 10 characters, so a bare code or an empty text does not pass for a readable
    // message.
    EXPECT_GT(answer.message.get<std::string>().size(), 10u) << link;
  }
}

TEST(ParseOperation, AProbeThatOutlivesItsLimitIsRefusedAsTooSlow) {
  testing::TempDir dir;
  const std::string tool = (dir / "slow-ytdlp").string();
  // exec puts sleep in the shell's place, so the process that gets stopped is the sleeping one
  // itself. As a child of the shell it could outlive it and hold the output open.
  mediatest::writeFile(tool, "#!/bin/sh\nexec sleep 60\n", 0755);
  // 300 ms against a sleep of 60 s: the limit has to be what ends the probe. The empty FFmpeg path
  // leaves yt-dlp as the one tool in play.
  const ParseOperation slow(ParseSettings{tool, kBase, std::chrono::milliseconds(300), ""}, signer());
  const auto answer = parseAnswer(slow.parse("http://127.0.0.1:9/x.mp4"), "en");
  EXPECT_NE(answer.state, 0);
  EXPECT_NE(answer.message.get<std::string>().find("too long"), std::string::npos) << answer.message.dump();

  // A tool that cannot be started must also end in a refusal and not in an exception.
  const ParseOperation missing(ParseSettings{(dir / "no-such-tool").string(), kBase, media::kProbeTimeLimit, ""}, signer());
  EXPECT_NE(parseAnswer(missing.parse("http://127.0.0.1:9/x.mp4"), "en").state, 0);
}

TEST(ParseOperation, JsonFromTheToolWithoutAnyFetchableFormatIsRefused) {
  testing::TempDir dir;
  const std::string tool = (dir / "fake-ytdlp").string();
  // The record is valid and comes after a warning, so reading it succeeds. Its one format is a
  // storyboard, which gives no row, and a parse without rows has to be a refusal instead of a
  // success with an empty table.
  mediatest::writeFile(tool,
                       "#!/bin/sh\necho 'WARNING: a warning first'\n"
                       "echo '{\"id\":\"s\",\"formats\":[{\"format_id\":\"sb\",\"protocol\":\"mhtml\","
                       "\"vcodec\":\"none\",\"acodec\":\"none\",\"url\":\"https://x.test/sb\"}]}'\n",
                       0755);
  const ParseOperation fake(ParseSettings{tool, kBase, media::kProbeTimeLimit, ""}, signer());
  const auto answer = parseAnswer(fake.parse("https://x.test/page"), "en");
  EXPECT_NE(answer.state, 0);
  EXPECT_TRUE(answer.message.is_string());
}

TEST(ParseOperation, YtdlpRunsWithoutTheHostsConfigurationOnOneVideoAndItsOutputIsBounded) {
  testing::TempDir dir;
  // Writes the arguments it was given where the test can read them, then a
  // record that parses.
  const std::string said = (dir / "arguments").string();
  const std::string tool = (dir / "fake-ytdlp").string();
  // "$@" in quotes keeps each argument whole, and each goes on its own line of the file. The path
  // is pasted into the script without quotes, so it must not hold blanks.
  mediatest::writeFile(tool,
                       "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + said +
                           "\necho '{\"id\":\"v\",\"title\":\"T\",\"formats\":[{\"format_id\":\"18\",\"url\":"
                           "\"https://x.test/v.mp4\",\"vcodec\":\"avc1\",\"acodec\":\"mp4a\",\"height\":360}]}'\n",
                       0755);
  const ParseOperation fake(ParseSettings{tool, kBase, media::kProbeTimeLimit, ""}, signer());
  // The ampersand and question mark must reach the tool as they are. A link passed through a shell
  // would be cut at the ampersand, and the last argument checked below would differ.
  ASSERT_EQ(parseAnswer(fake.parse("https://x.test/list?v=1&list=2"), "en").state, 0);
  std::ifstream file(said);
  std::vector<std::string> arguments;
  for (std::string line; std::getline(file, line);) arguments.push_back(line);
  // Gives the position of an argument, or end() when it is missing. The presence checks must come
  // before the comparison of positions, since a missing "--" would count as standing after
  // everything.
  const auto at = [&](const std::string& a) { return std::find(arguments.begin(), arguments.end(), a); };
  ASSERT_NE(at("--ignore-config"), arguments.end());
  ASSERT_NE(at("--no-playlist"), arguments.end());
  ASSERT_NE(at("--"), arguments.end());
  // Options come before the link, which stays the last argument, after "--".
  EXPECT_LT(at("--no-playlist"), at("--"));
  EXPECT_EQ(arguments.back(), "https://x.test/list?v=1&list=2");

  // A tool that writes without end is stopped at the cap (16 MiB), long before its time limit.
  const std::string endless = (dir / "endless-ytdlp").string();
  // Each line that yes repeats would be a valid record by itself, so the refusal has to come from
  // the amount of output and not from unreadable text. exec again makes the writer the process
  // that is stopped.
  mediatest::writeFile(endless, "#!/bin/sh\nexec yes '{\"id\":\"again and again\"}'\n", 0755);
  // Five minutes is far more than it takes to reach the cap, so the two limits cannot be confused.
  const ParseOperation flooding(ParseSettings{endless, kBase, std::chrono::minutes(5), ""}, signer());
  const auto answer = parseAnswer(flooding.parse("https://x.test/page"), "en");
  EXPECT_NE(answer.state, 0);
  EXPECT_EQ(answer.message.get<std::string>().find("too long"), std::string::npos) << "not a time-out";
}

}  // namespace
}  // namespace kelvo::servicetest
