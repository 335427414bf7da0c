#include "service/history/history_routes.h"

#include "service/accounts/signed_in.h"
#include "service/api_path.h"
#include "service/texts.h"

namespace kelvo::service::history {

void addHistoryRoutes(http::Router& r, History& history, const accounts::TokenCheck& tokens,
                      limits::RateLimiter& limiter) {
  using accounts::signedIn;
  using http::Request;
  // The page's own parse, kept in History: counted as a parse, so syncs
  // cannot fill History faster than parses could.
  r.add("POST", api("/client/parse/video/native/sync"), signedIn(tokens, [&history, &limiter](CustomerId id, const Request& q) {
          if (!limiter.admit(id, limits::Kind::parse)) return Envelope::refused(say(texts::tooManyParses, q.lang()));
          return history.syncParse(id, jobIdOrNew(q.field("jobId")), q.field("url"), q.field("data"), q.lang());
        }));
  r.add("POST", api("/client/customer/job/page"), signedIn(tokens, [&history](CustomerId id, const Request& q) {
          return history.page(id, {q.field("status"), q.field("serviceCode"), q.field("pageNo"), q.field("pageSize")},
                              q.lang());
        }));
  r.add("GET", api("/client/customer/job/get"),
        signedIn(tokens, [&history](CustomerId id, const Request& q) { return history.get(id, q.field("id"), q.lang()); }));
  r.add("GET", api("/client/customer/job/delete"),
        signedIn(tokens, [&history](CustomerId id, const Request& q) { return history.remove(id, q.field("id"), q.lang()); }));
}

}  // namespace kelvo::service::history
