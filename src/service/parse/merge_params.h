#pragma once
// The `params` of a merge link: standard base64 of a JSON record naming the
// video stream, the audio stream and the referring page, plus the service's
// signature over the rest of the record, so only links the service made are acted on.
#include <cstdint>
#include <optional>
#include <string>

#include "media/ffmpeg_args.h"
#include "service/parse/link_signer.h"
#include "service/result.h"

namespace kelvo::service::parse {

inline constexpr const char* kMergePath = "/video_merge";
inline constexpr const char* kSignatureField = "hmac";

struct MergeParams {
  std::string videoUrl;
  std::string audioUrl;
  std::string referer;  // "" when the source needs none
  // One rendition of a manifest that holds several; none: FFmpeg's own choice.
  media::StreamChoice streams{};
};

// What a merge link must be, besides signed by this service.
struct LinkCheck {
  std::int64_t customer = 0;         // the customer asking: the link's own
  std::optional<std::int64_t> now;   // seconds; nullopt leaves the expiry unchecked (a job already accepted)
};

// The record's JSON text (`video_url`, `audio_url`, `header` {`Referer`},
// `video_stream` and `audio_stream` only when chosen, `customer` and `expires`
// from the signer's scope, `hmac`). Records without a choice read as before.
std::string signedParamsJson(const MergeParams& params, const LinkSigner& signer);

// "<publicBase>/video_merge?params=<base64 of the signed record>": `params` stays
// last, as the page cuts it from the end of the link.
std::string mergeLinkText(const std::string& publicBase, const MergeParams& params, const LinkSigner& signer);

// Reads a `params` value back. Anything but an unaltered record this service
// signed for this customer, still in time, is refused with what is wrong with it.
Result<MergeParams> readMergeParams(const std::string& base64, const LinkSigner& signer, const LinkCheck& check);

}  // namespace kelvo::service::parse
