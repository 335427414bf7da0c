/*
 * Routes four client endpoints to History. Each handler is wrapped in signedIn, which supplies the
 * customer id, so the id passed to History does not come from the request's fields. The Result
 * that comes back becomes an Envelope through written or done, in the request's language. The
 * lambdas hold History and the limiter by reference, so both must outlive the router's use of
 * them.
 */
#include "service/history/history_routes.h"

#include "service/accounts/signed_in.h"
#include "service/api_path.h"
#include "service/texts.h"

namespace kelvo::service::history {
namespace {

// An answer whose `message` History wrote as JSON text itself.
Envelope written(const Result<std::string>& text, const std::string& lang) {
  if (!text) return envelopeOf(text.refusal(), lang);
  return Envelope::okWritten(*text);
}

// Success has no data to return, so the callback supplies nullptr; a refusal goes through the same
// call.
Envelope done(const Result<void>& result, const std::string& lang) {
  return envelopeOf(result, lang, [] { return nullptr; });
}

}  // namespace

void addHistoryRoutes(http::Router& r, History& history, const accounts::TokenCheck& tokens,
                      limits::RateLimiter& limiter) {
  using accounts::signedIn;
  using http::Request;
  // The page's own parse, kept in History: counted as a parse, so syncs
  // cannot fill History faster than parses could.
  r.add("POST", api("/client/parse/video/native/sync"), signedIn(tokens, [&history, &limiter](CustomerId id, const Request& q) {
          // Asked before anything is stored: a sync over the limit returns here and leaves History
          // untouched.
          if (!limiter.admit(id, limits::Kind::parse)) return envelopeOf(refuse(texts::tooManyParses), q.lang());
          return done(history.syncParse(id, jobIdOrNew(q.field("jobId")), q.field("url"), q.field("data")), q.lang());
        }));
  r.add("POST", api("/client/customer/job/page"), signedIn(tokens, [&history](CustomerId id, const Request& q) {
          return written(
              history.page(id, {q.field("status"), q.field("serviceCode"), q.field("pageNo"), q.field("pageSize")}),
              q.lang());
        }));
  r.add("GET", api("/client/customer/job/get"), signedIn(tokens, [&history](CustomerId id, const Request& q) {
          return written(history.get(id, q.field("id")), q.lang());
        }));
  r.add("GET", api("/client/customer/job/delete"), signedIn(tokens, [&history](CustomerId id, const Request& q) {
          return done(history.remove(id, q.field("id")), q.lang());
        }));
}

}  // namespace kelvo::service::history
