/*
 * Turns a remote download into the status, type and body a route answers with. Both public methods
 * take the same path: getRemote with a size cap of their own, failureOf for any outcome but ok,
 * then a look at the bytes themselves. Subtitles pass through or are converted, and covers need a
 * known image signature. The content type the remote server sent is not used, and a Fetcher keeps
 * nothing between calls but its options.
 */
#include "service/fetch/fetcher.h"

#include <utility>

#include "log/log.h"
#include "service/fetch/image_type.h"
#include "service/fetch/remote_get.h"
#include "service/fetch/subtitle_text.h"

namespace kelvo::service::fetch {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kWebVtt = "text/vtt; charset=utf-8";

constexpr const char* kDestinationNotAllowed = "the destination is not allowed";

FetchReply failure(int status, std::string reason) { return {status, kPlainText, std::move(reason)}; }

// Why a remote fetch gave nothing usable, as the route's answer.
FetchReply failureOf(const RemoteBody& remote, const char* what) {
  using Outcome = RemoteBody::Outcome;
  const std::string prefix = std::string("cannot fetch the ") + what + ": ";
  switch (remote.outcome) {
    case Outcome::badAddress: return failure(400, prefix + remote.error);
    // Which address a name resolved to is the operator's to know (the log
    // has it), not the caller's: it would map the service's own network.
    case Outcome::refused:
      log::write(log::Level::info, "fetch: " + remote.error);
      return failure(403, prefix + kDestinationNotAllowed);
    case Outcome::timedOut: return failure(504, prefix + "the server did not answer in time");
    // The callers filter out ok before coming here; it is listed so that the switch names every
    // outcome. The other three share the 502 below, so a remote 404 reaches the caller as 502, not
    // as 404.
    case Outcome::ok:
    case Outcome::tooLarge:
    case Outcome::upstreamStatus:
    case Outcome::failed: break;
  }
  return failure(502, prefix + remote.error);
}

}  // namespace

Fetcher::Fetcher(FetchOptions options) : options_(std::move(options)) {}

FetchReply Fetcher::subtitle(const std::string& url) const {
  // The values are matched to RemoteLimits by position. Three neighbours are plain longs, so
  // swapping them would still compile and silently change the limits.
  const RemoteBody remote = getRemote(url, {options_.destinations, options_.connectTimeoutSeconds,
                                            options_.totalTimeoutSeconds, options_.maxRedirects,
                                            options_.maxSubtitleBytes});
  if (remote.outcome != RemoteBody::Outcome::ok) {
    log::write(log::Level::info, "subtitle fetch failed: " + remote.error);
    return failureOf(remote, "subtitle");
  }
  // A body that is already WebVTT goes out unchanged, without the cost of a conversion.
  if (isWebVtt(remote.body)) return {200, kWebVtt, remote.body};

  // The converter gets the same byte limit as the download, 4 MiB by default.
  const Conversion conversion = convertToWebVtt(
      remote.body, {options_.ffmpeg, options_.conversionTimeLimit, options_.maxSubtitleBytes, options_.workDirectory});
  if (!conversion.ok) {
    log::write(log::Level::info, "subtitle conversion failed: " + conversion.error);
    return failure(502, "cannot convert the subtitle: " + conversion.error);
  }
  return {200, kWebVtt, conversion.vtt};
}

FetchReply Fetcher::cover(const std::string& url) const {
  const RemoteBody remote = getRemote(url, {options_.destinations, options_.connectTimeoutSeconds,
                                            options_.totalTimeoutSeconds, options_.maxRedirects,
                                            options_.maxCoverBytes});
  if (remote.outcome != RemoteBody::Outcome::ok) {
    log::write(log::Level::info, "cover fetch failed: " + remote.error);
    return failureOf(remote, "cover");
  }
  // A web page sent with status 200 passes the fetch but has no image signature, so it ends as a
  // 502 here.
  const auto type = imageTypeOf(remote.body);
  if (!type) return failure(502, "cannot fetch the cover: the answer is not an image");
  return {200, *type, remote.body};
}

}  // namespace kelvo::service::fetch
