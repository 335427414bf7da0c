#pragma once
// The answer of every JSON operation of the service: `state` 0 and the payload
// in `message`, or another state and a text meant for the user.
#include <string>

#include <nlohmann/json.hpp>

#include "service/json_text.h"

namespace kelvo::service {

namespace state {
inline constexpr int ok = 0;
inline constexpr int failed = 1;              // the operation was refused; `message` says why
inline constexpr int signInMissing = 10002;   // no token, or one the service does not know
inline constexpr int signInExpired = 10005;   // a token past its lifetime, or revoked
}  // namespace state

// Ordered, so a payload keeps its fields (and the quality table of a parse
// result its rows) in the order they were added.
struct Envelope {
  int state = state::ok;
  nlohmann::ordered_json message;
  // A payload already written as JSON text, sent instead of `message` (which
  // stays null): for long lists, cheaper to write straight than as a document.
  std::string writtenMessage;

  static Envelope ok(nlohmann::ordered_json message) { return {state::ok, std::move(message), {}}; }
  static Envelope okWritten(std::string jsonText) { return {state::ok, nullptr, std::move(jsonText)}; }
  static Envelope refused(std::string text, int code = state::failed) { return {code, std::move(text), {}}; }

  bool succeeded() const { return state == state::ok; }
  // The answer's text, written around the payload rather than from a copy of it.
  std::string text() const {
    const std::string written = writtenMessage.empty() ? jsonText(message) : std::string();
    const std::string& payload = writtenMessage.empty() ? written : writtenMessage;
    std::string out;
    out.reserve(payload.size() + 32);
    out += "{\"state\":";
    out += std::to_string(state);
    out += ",\"message\":";
    out += payload;
    out += '}';
    return out;
  }
};

}  // namespace kelvo::service
