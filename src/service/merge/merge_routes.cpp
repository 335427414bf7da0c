/*
 * Answers three requests: starting a merge, cancelling one and fetching a finished file. Starting
 * and cancelling need a signed-in customer and pass through the merge service, which may not have
 * started yet; fetching goes straight to the folder of finished files. A refused start comes back
 * as text in the request's language, except for a failed sign-in, which gets a JSON envelope.
 */
#include "service/merge/merge_routes.h"

#include <optional>
#include <string_view>

#include "service/accounts/signed_in.h"
#include "service/api_path.h"
#include "service/merge/file_answer.h"
#include "service/texts.h"

namespace kelvo::service::merge {
namespace {

using http::Request;
using http::Response;

Response merge(const MergeRooms& rooms, const Request& request) {
  // The page shows any answer but "SUCCESS" as the reason, and a forced
  // re-sign-in envelope signs it out like every other operation.
  const auto customer = rooms.tokens.resolve(request.bearerToken());
  if (!customer) return Response::json(envelopeOf(customer.refusal(), request.lang()));
  if (!rooms.limiter.admit(*customer, limits::Kind::merge)) {
    return Response::text(say(texts::tooManyMerges, request.lang()));
  }
  MergeService* const service = rooms.merges.started();
  if (!service) return Response::text(say(texts::stillGettingReady, request.lang()));
  MergeRequest merge;
  merge.customer = *customer;
  // A missing parameter becomes an empty string; MergeService::request refuses an empty job id or
  // quality with its own text, so no check is needed here.
  merge.jobId = request.query.first("jobId").value_or("");
  merge.quality = request.query.first("quality").value_or("");
  merge.paramsBase64 = request.query.first("params").value_or("");
  return Response::text(mergeAnswer(service->request(merge, rooms.clock()), request.lang()));
}

Response file(const FinishedFiles& files, const Request& request) {
  // The route's prefix guarantees that the path is long enough for substr, which would throw
  // otherwise. "/files/ab.mp4" gives "ab.mp4", a view into the request's path.
  const std::string_view name = std::string_view(request.path).substr(std::string_view("/files/").size());
  const std::optional<std::string_view> range =
      request.range.empty() ? std::nullopt : std::optional<std::string_view>(request.range);
  FileAnswer answer = answerFileRequest(files, name, range);
  Response response{static_cast<unsigned>(answer.status), answer.contentType, "", {}, std::nullopt};
  response.headers.emplace_back("Accept-Ranges", "bytes");
  response.headers.emplace_back("Cache-Control", "private");
  if (!answer.contentRange.empty()) response.headers.emplace_back("Content-Range", answer.contentRange);
  if (answer.status == 200 || answer.status == 206) {
    // The descriptor moves into the response, which then owns it. The other statuses carry no
    // file, so their content type is reset to plain text.
    response.file = http::FileBody{std::move(answer.fd), answer.offset, answer.length};
  } else {
    response.contentType = "text/plain; charset=utf-8";
  }
  return response;
}

// Only the job's customer may cancel it; another's job answers as one that is
// not there, so nobody learns which jobs others have.
Envelope cancel(const MergeRooms& rooms, CustomerId customer, const Request& request) {
  const std::string reason = say(texts::mergeCancelled, request.lang());
  MergeService* const service = rooms.merges.started();
  if (!service || !service->cancel(customer, request.field("jobId"), request.field("quality"), reason)) {
    return envelopeOf(refuse(texts::noMergeToCancel), request.lang());
  }
  return Envelope::ok(reason);
}

}  // namespace

std::string mergeAnswer(const Result<void>& taken, std::string_view lang) {
  return taken ? "SUCCESS" : say(taken.refusal(), lang);
}

void addMergeRoutes(http::Router& r, MergeRooms rooms) {
  r.add("GET", "/video_merge", [rooms](const Request& q) { return merge(rooms, q); });
  r.add("POST", api("/client/merge/cancel"), accounts::signedIn(rooms.tokens, [rooms](CustomerId id, const Request& q) {
          return cancel(rooms, id, q);
        }));
  // The capture binds to the object that rooms.files refers to, not to the local rooms, which is
  // gone after this function. The objects behind the references must outlive the router.
  r.addPrefix("GET", "/files/", [&files = rooms.files](const Request& q) { return file(files, q); });
}

}  // namespace kelvo::service::merge
