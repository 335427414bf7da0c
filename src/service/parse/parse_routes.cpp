/*
 * Answers a signed-in customer's posted link: checks of the text come first, then the count of
 * parses under way, then the per-minute limit, and only then the parse itself, whose outcome is
 * sent back and kept in History.
 */
#include "service/parse/parse_routes.h"

#include "service/accounts/signed_in.h"
#include "service/api_path.h"
#include "service/input/client_json.h"
#include "service/json_text.h"
#include "service/texts.h"

namespace kelvo::service::parse {

Envelope parseAnswer(Result<nlohmann::ordered_json> parsed, std::string_view lang) {
  if (!parsed) return envelopeOf(parsed.refusal(), lang);
  return Envelope::ok(*std::move(parsed));
}

// The handler keeps its own copy of `rooms`, but the members that are references must outlive the
// router.
void addParseRoutes(http::Router& r, ParseRooms rooms) {
  r.add("POST", api("/client/parse/video"),
        accounts::signedIn(rooms.tokens, [rooms](CustomerId id, const http::Request& q) {
          const std::string url = q.field("url");
          // Text that is not UTF-8 is answered like a missing link, before it touches a limit or
          // History.
          if (url.empty() || !isUtf8(url)) return envelopeOf(refuse(texts::linkNeeded), q.lang());
          if (url.size() > input::kMaxLinkBytes) return envelopeOf(refuse(texts::linkTooLong), q.lang());
          // Checked before the per-minute count, so a refusal here costs the customer none of it.
          const auto running = rooms.atOnce.enter(id);
          if (!running) return envelopeOf(refuse(texts::parsesUnderWay), q.lang());
          if (!rooms.limiter.admit(id, limits::Kind::parse)) {
            return envelopeOf(refuse(texts::tooManyParses), q.lang());
          }
          const std::string jobId = history::jobIdOrNew(q.field("jobId"));
          Envelope outcome = parseAnswer(rooms.parse(id, url), q.lang());
          // Refusals from the parse are recorded too, under the same job id as a result would be.
          rooms.history.recordParse(id, jobId, url, outcome);
          return outcome;
        }),
        http::Pace::waits);
}

}  // namespace kelvo::service::parse
