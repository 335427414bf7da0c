#pragma once
// The page's way into App: one POST per call, and a server-sent-events stream
// for the backend's events.
#include <httplib.h>

#include "server/method_table.h"
#include "server/open_streams.h"

namespace kelvo::server {

// POST /bridge/call {"method": NAME, "args": [texts]} -> {"result": TEXT|null};
// a call that does not fit the method is refused with 400 and does not run.
void handleBridgeCall(const MethodTable& methods, const httplib::Request& req, httplib::Response& res);

// GET /bridge/events: one message per event, "event: NAME", "data: [items]".
// The stream ends when `streams` is closed.
void handleEventStream(httplib::Response& res, OpenStreams& streams);

}  // namespace kelvo::server
