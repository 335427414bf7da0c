#include "service/parse/merge_params.h"

#include <nlohmann/json.hpp>

#include "service/input/client_json.h"
#include "service/texts.h"
#include "util/base64.h"

namespace kelvo::service::parse {
namespace {

// What the signature covers: the record without its signature, written with
// sorted keys and no blanks, so the same record always gives the same text.
std::string signedText(const nlohmann::json& unsigned_record) { return unsigned_record.dump(); }

constexpr const char* kVideoStreamField = "video_stream";
constexpr const char* kAudioStreamField = "audio_stream";

template <class Record>
void addStreams(Record& record, const media::StreamChoice& streams) {
  if (streams.video) record[kVideoStreamField] = *streams.video;
  if (streams.audio) record[kAudioStreamField] = *streams.audio;
}

nlohmann::json unsignedRecord(const MergeParams& params, const std::optional<LinkScope>& scope) {
  nlohmann::json record = {{"video_url", params.videoUrl},
                           {"audio_url", params.audioUrl},
                           {"header", {{"Referer", params.referer}}}};
  addStreams(record, params.streams);
  if (scope) {
    record["customer"] = scope->customer;
    record["expires"] = scope->expiresAt;
  }
  return record;
}

// A line break in an address or the Referer would end FFmpeg's header line
// and start another of the sender's choosing.
bool hasControlCharacter(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isWebAddress(const std::string& text) {
  return (text.starts_with("http://") || text.starts_with("https://")) && !hasControlCharacter(text);
}

// An index the record names, or none when the field is absent; false when the
// field is there but not a whole number.
bool readIndex(const nlohmann::json& record, const char* field, std::optional<int>& index) {
  const auto found = record.find(field);
  if (found == record.end()) return true;
  if (!found->is_number_integer() || found->get<std::int64_t>() < 0 ||
      found->get<std::int64_t>() > media::kMostStreamIndex) {
    return false;
  }
  index = found->get<int>();
  return true;
}

}  // namespace

std::string signedParamsJson(const MergeParams& params, const LinkSigner& signer) {
  const std::string signature = signer.sign(signedText(unsignedRecord(params, signer.scope())));
  // Field order as the page lists them; the signature comes last.
  nlohmann::ordered_json record;
  record["video_url"] = params.videoUrl;
  record["audio_url"] = params.audioUrl;
  record["header"] = {{"Referer", params.referer}};
  addStreams(record, params.streams);
  if (const auto& scope = signer.scope()) {
    record["customer"] = scope->customer;
    record["expires"] = scope->expiresAt;
  }
  record[kSignatureField] = signature;
  return record.dump();
}

std::string mergeLinkText(const std::string& publicBase, const MergeParams& params, const LinkSigner& signer) {
  return publicBase + kMergePath + "?params=" + util::base64Encode(signedParamsJson(params, signer));
}

Result<MergeParams> readMergeParams(const std::string& base64, const LinkSigner& signer, const LinkCheck& check) {
  const auto text = util::base64Decode(base64);
  if (!text) return refuse(texts::mergeLinkNotBase64);
  auto read = input::parseClientJson(*text);
  if (!read || !read->is_object()) return refuse(texts::mergeLinkNotRecord);
  nlohmann::json record = *std::move(read);

  const auto signature = record.find(kSignatureField);
  if (signature == record.end() || !signature->is_string()) return refuse(texts::mergeLinkNotOurs);
  const std::string given = signature->get<std::string>();
  record.erase(kSignatureField);
  if (!signer.verify(signedText(record), given)) return refuse(texts::mergeLinkNotOurs);
  // Links signed before they named their customer and expiry are taken as expired.
  const auto customer = record.find("customer");
  const auto expires = record.find("expires");
  if (customer == record.end() || !customer->is_number_integer() || expires == record.end() ||
      !expires->is_number_integer()) {
    return refuse(texts::mergeLinkExpired);
  }
  if (customer->get<std::int64_t>() != check.customer) return refuse(texts::mergeLinkNotYours);
  if (check.now && *check.now >= expires->get<std::int64_t>()) return refuse(texts::mergeLinkExpired);

  // Signed by us, so the shape is ours; checked anyway so a key shared with an
  // older build cannot make the worker read a field that is not there.
  MergeParams params;
  const auto video = record.find("video_url");
  const auto audio = record.find("audio_url");
  if (video == record.end() || !video->is_string() || audio == record.end() || !audio->is_string()) {
    return refuse(texts::mergeLinkNoStreams);
  }
  params.videoUrl = video->get<std::string>();
  params.audioUrl = audio->get<std::string>();
  if (!isWebAddress(params.videoUrl) || (!params.audioUrl.empty() && !isWebAddress(params.audioUrl))) {
    return refuse(texts::mergeLinkNotWeb);
  }
  if (const auto header = record.find("header"); header != record.end() && header->is_object()) {
    if (const auto referer = header->find("Referer"); referer != header->end() && referer->is_string()) {
      params.referer = referer->get<std::string>();
    }
  }
  if (hasControlCharacter(params.referer)) return refuse(texts::mergeLinkBadReferer);
  if (!readIndex(record, kVideoStreamField, params.streams.video) ||
      !readIndex(record, kAudioStreamField, params.streams.audio) || !media::validChoice(params.streams)) {
    return refuse(texts::mergeLinkBadStreams);
  }
  return params;
}

}  // namespace kelvo::service::parse
