/*
 * Registers two GET routes whose handlers decode the address, build a Fetcher for that one request
 * and turn its reply into an HTTP response.
 */
#include "service/fetch/fetch_routes.h"

#include "service/fetch/address_parameter.h"
#include "service/fetch/fetcher.h"

namespace kelvo::service::fetch {
namespace {

using http::Request;
using http::Response;

enum class What { subtitle, cover };

http::Handler fetching(What what, const DestinationRules& destinations, const std::function<std::string()>& ffmpegPath) {
  // Captured by value, since the handler outlives the parameters of addFetchRoutes that these
  // references point to.
  return [what, destinations, ffmpegPath](const Request& request) {
    const auto url = decodeAddressParameter(request.query.first("url").value_or(""));
    if (!url) return Response::text("The address is not valid base64.", 400);
    FetchOptions options;
    options.destinations = destinations;
    // Calling an unset std::function throws, hence the test; an empty path leaves the default name
    // from FetchOptions in place.
    if (ffmpegPath) {
      const std::string ffmpeg = ffmpegPath();
      if (!ffmpeg.empty()) options.ffmpeg = ffmpeg;
    }
    const Fetcher fetcher(std::move(options));
    FetchReply reply = what == What::subtitle ? fetcher.subtitle(*url) : fetcher.cover(*url);
    Response response{static_cast<unsigned>(reply.status), reply.contentType, std::move(reply.body), {}, std::nullopt};
    if (response.contentType.empty()) response.contentType = "text/plain; charset=utf-8";
    // Tells browsers to keep to the declared type instead of guessing another from the body.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
  };
}

}  // namespace

void addFetchRoutes(http::Router& r, DestinationRules destinations, std::function<std::string()> ffmpegPath) {
  r.add("GET", "/video_parse/download/vtt", fetching(What::subtitle, destinations, ffmpegPath), http::Pace::fetches);
  r.add("GET", "/dimg", fetching(What::cover, destinations, ffmpegPath), http::Pace::fetches);
}

}  // namespace kelvo::service::fetch
