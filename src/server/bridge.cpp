/*
 * Answers bridge calls and feeds the event stream. A call is parsed by `readBridgeCall`, looked up
 * in the method table, checked for its argument count and only then run, with the result sent back
 * as JSON. A stream ties one event subscription to a chunked response, whose provider turns
 * batches of events into messages until the subscription closes or a write fails.
 */
#include "server/bridge.h"

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "events/event_hub.h"
#include "server/bridge_call.h"

namespace kelvo::server {
namespace {

using nlohmann::json;

// The strict dump cannot throw on bad UTF-8 here: the texts are literals, numbers and method names
// the JSON parser has already accepted.
void refuse(httplib::Response& res, const std::string& why) {
  res.status = 400;
  res.set_content(json{{"error", why}}.dump(), "application/json");
}

std::string toSseMessage(const events::Event& event) {
  // Names and JSON text hold no line breaks, so each is one field line.
  std::string message;
  // The 16 is the fixed text: 7 for "event: ", 7 for the line feed and "data: ", 2 for the closing
  // line feeds.
  message.reserve(event.name.size() + event.data.size() + 16);
  message += "event: ";
  message += event.name;
  message += "\ndata: ";
  message += event.data;
  message += "\n\n";
  return message;
}

}  // namespace

void handleBridgeCall(const MethodTable& methods, const httplib::Request& req, httplib::Response& res) {
  using Problem = BridgeCall::Problem;
  const BridgeCall call = readBridgeCall(req.body);
  // Parsing stops at the first problem, so with "args" ahead of "method" a bad argument leaves the
  // name empty. That case gets the argument message without a name; the checks below can name the
  // method.
  if (call.problem == Problem::notACall || call.method.empty()) {
    return refuse(res, call.problem == Problem::argNotText ? "every argument must be a text"
                                                           : "the body must be {\"method\": name, \"args\": [texts]}");
  }
  const std::string& name = call.method;
  const auto method = methods.find(name);
  if (method == methods.end()) return refuse(res, "unknown method " + name);
  if (call.problem == Problem::argsNotList) return refuse(res, "args must be an array");
  if (call.problem == Problem::argNotText) return refuse(res, "every argument of " + name + " must be a text");
  const std::vector<std::string>& texts = call.args;
  if (texts.size() != method->second.arity) {
    return refuse(res, name + " takes " + std::to_string(method->second.arity) + " arguments, got " +
                           std::to_string(texts.size()));
  }

  const std::optional<std::string> result = method->second.call(texts);
  // No result becomes null, which the page can tell from an empty text.
  const json reply = {{"result", result ? json(*result) : json(nullptr)}};
  // A result may hold bytes that are not UTF-8. They are replaced with U+FFFD, where the default
  // handler would throw.
  res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void handleEventStream(httplib::Response& res, OpenStreams& streams) {
  // A page that reads slowly is handed the latest progress of each job.
  auto subscription = events::subscribe(events::Backlog::latestProgress);
  // Registered so that closing `streams` reaches this subscription too.
  streams.add(subscription);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [subscription](std::size_t, httplib::DataSink& sink) {
        if (!subscription->open()) return false;  // the page stopped reading, or the server stops
        const auto batch = subscription->take(std::chrono::seconds(15));
        // Asked again because the subscription may have closed during `take`; its batch is then
        // dropped.
        if (!subscription->open()) return false;
        std::string text;
        for (const auto& event : batch) text += toSseMessage(event);
        // A comment line keeps idle connections alive and notices a closed page.
        if (text.empty()) text = ": idle\n\n";
        return sink.write(text.data(), text.size());
      });
}

}  // namespace kelvo::server
