/*
 * Downloads one address into memory and sorts the result into an Outcome. The callbacks given to
 * net::get fill the reply and note in `refusal` and `tooLarge` why they objected; once the call is
 * over, those notes are read before the general error. The body is kept only when the outcome is
 * ok.
 */
#include "service/fetch/remote_get.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "net/http_client.h"
#include "service/fetch/destination_policy.h"

namespace kelvo::service::fetch {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test guards std::equal, which reads as many characters of `text` as `prefix` has.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

RemoteBody getRemote(const std::string& url, const RemoteLimits& limits) {
  RemoteBody reply;
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
    reply.outcome = RemoteBody::Outcome::badAddress;
    reply.error = "only http and https addresses can be fetched";
    return reply;
  }

  std::string refusal;
  net::GetOptions options;
  options.connectTimeoutSeconds = limits.connectTimeoutSeconds;
  options.totalTimeoutSeconds = limits.totalTimeoutSeconds;
  options.maxRedirects = limits.maxRedirects;
  options.headers = {"User-Agent: kelvo-service"};
  // Capturing by reference works because `options` is a local that lives no longer than `refusal`
  // and `limits`. The first refusal is kept as the reason to report.
  options.checkDestination = [&refusal, &rules = limits.destinations](const sockaddr& address, socklen_t length) {
    std::string why = refusalFor(address, length, rules);
    if (!why.empty() && refusal.empty()) refusal = why;
    return why;
  };

  bool tooLarge = false;
  const auto tooLargeText = "the answer is larger than " + std::to_string(limits.maxBytes) + " bytes";
  const auto onHead = [&](const net::ResponseHead& head) -> std::string {
    reply.status = head.status;
    reply.contentType = head.contentType;
    if (head.status != 200) return "the server answered with status " + std::to_string(head.status);
    // A negative length must be ruled out before the cast: -1 would become the largest size_t and
    // count as too large.
    if (head.contentLength >= 0 && static_cast<std::size_t>(head.contentLength) > limits.maxBytes) {
      tooLarge = true;
      return tooLargeText;
    }
    return {};
  };
  const auto onChunk = [&](std::string_view chunk) -> std::string {
    // Counts the bytes that really arrive, whatever length was announced. With a cap of 10 and 8
    // bytes held, a chunk of 3 is turned down whole.
    if (reply.body.size() + chunk.size() > limits.maxBytes) {
      tooLarge = true;
      return tooLargeText;
    }
    reply.body.append(chunk);
    return {};
  };

  const net::GetResult result = net::get(url, options, onHead, onChunk);
  if (result.ok) {
    reply.outcome = RemoteBody::Outcome::ok;
    return reply;
  }
  reply.body.clear();
  reply.error = result.error;
  // The specific causes go first, since they explain why the transfer failed. A status of 0 means
  // no head was seen; that, or a 200 broken off midway, falls through to failed.
  if (!refusal.empty()) {
    reply.outcome = RemoteBody::Outcome::refused;
    reply.error = refusal;
  } else if (tooLarge) {
    reply.outcome = RemoteBody::Outcome::tooLarge;
  } else if (result.timedOut) {
    reply.outcome = RemoteBody::Outcome::timedOut;
  } else if (reply.status != 0 && reply.status != 200) {
    reply.outcome = RemoteBody::Outcome::upstreamStatus;
  } else {
    reply.outcome = RemoteBody::Outcome::failed;
  }
  return reply;
}

}  // namespace kelvo::service::fetch
