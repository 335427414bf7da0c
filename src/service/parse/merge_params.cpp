#include "service/parse/merge_params.h"

#include <nlohmann/json.hpp>

#include "util/base64.h"

namespace kelvo::service::parse {
namespace {

// What the signature covers: the record without its signature, written with
// sorted keys and no blanks, so the same record always gives the same text.
std::string signedText(const nlohmann::json& unsigned_record) { return unsigned_record.dump(); }

nlohmann::json unsignedRecord(const MergeParams& params) {
  return {{"video_url", params.videoUrl},
          {"audio_url", params.audioUrl},
          {"header", {{"Referer", params.referer}}}};
}

bool isWebAddress(const std::string& text) { return text.starts_with("http://") || text.starts_with("https://"); }

}  // namespace

std::string signedParamsJson(const MergeParams& params, const LinkSigner& signer) {
  const std::string signature = signer.sign(signedText(unsignedRecord(params)));
  // Field order as the page lists them; the signature comes last.
  nlohmann::ordered_json record;
  record["video_url"] = params.videoUrl;
  record["audio_url"] = params.audioUrl;
  record["header"] = {{"Referer", params.referer}};
  record[kSignatureField] = signature;
  return record.dump();
}

std::string mergeLinkText(const std::string& publicBase, const MergeParams& params, const LinkSigner& signer) {
  return publicBase + kMergePath + "?params=" + util::base64Encode(signedParamsJson(params, signer));
}

std::variant<MergeParams, std::string> readMergeParams(const std::string& base64, const LinkSigner& signer) {
  const auto text = util::base64Decode(base64);
  if (!text) return std::string("The merge link is damaged (its params are not base64).");
  nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::string("The merge link is damaged (its params are not a JSON record).");

  const auto signature = record.find(kSignatureField);
  if (signature == record.end() || !signature->is_string()) {
    return std::string("This merge link was not made by this service.");
  }
  const std::string given = signature->get<std::string>();
  record.erase(kSignatureField);
  if (!signer.verify(signedText(record), given)) return std::string("This merge link was not made by this service.");

  // Signed by us, so the shape is ours; checked anyway so a key shared with an
  // older build cannot make the worker read a field that is not there.
  MergeParams params;
  const auto video = record.find("video_url");
  const auto audio = record.find("audio_url");
  if (video == record.end() || !video->is_string() || audio == record.end() || !audio->is_string()) {
    return std::string("The merge link names no streams.");
  }
  params.videoUrl = video->get<std::string>();
  params.audioUrl = audio->get<std::string>();
  if (!isWebAddress(params.videoUrl) || (!params.audioUrl.empty() && !isWebAddress(params.audioUrl))) {
    return std::string("The merge link names streams that are not web addresses.");
  }
  if (const auto header = record.find("header"); header != record.end() && header->is_object()) {
    if (const auto referer = header->find("Referer"); referer != header->end() && referer->is_string()) {
      params.referer = referer->get<std::string>();
    }
  }
  return params;
}

}  // namespace kelvo::service::parse
