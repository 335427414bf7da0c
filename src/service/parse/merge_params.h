#pragma once
// The `params` of a merge link: standard base64 of a JSON record naming the
// video stream, the audio stream and the referring page, plus the service's
// signature over the rest of the record, so only links the service made are acted on.
#include <string>
#include <variant>

#include "service/parse/link_signer.h"

namespace kelvo::service::parse {

inline constexpr const char* kMergePath = "/video_merge";
inline constexpr const char* kSignatureField = "hmac";

struct MergeParams {
  std::string videoUrl;
  std::string audioUrl;
  std::string referer;  // "" when the source needs none
};

// The record's JSON text (`video_url`, `audio_url`, `header` {`Referer`}, `hmac`).
std::string signedParamsJson(const MergeParams& params, const LinkSigner& signer);

// "<publicBase>/video_merge?params=<base64 of the signed record>": `params` stays
// last, as the page cuts it from the end of the link.
std::string mergeLinkText(const std::string& publicBase, const MergeParams& params, const LinkSigner& signer);

// Reads a `params` value back. Anything but an unaltered record this service
// signed gives a text saying what is wrong with it.
std::variant<MergeParams, std::string> readMergeParams(const std::string& base64, const LinkSigner& signer);

}  // namespace kelvo::service::parse
