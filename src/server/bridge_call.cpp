/*
 * Reads a bridge call straight from the parser's tokens, without building a JSON tree.
 * `readBridgeCall` runs a CallReader over the body; the reader moves the method name and argument
 * texts into the BridgeCall and stops the parse at the first token that does not fit, noting the
 * reason. What was read before that point stays in the call.
 */
#include "server/bridge_call.h"

#include <nlohmann/json.hpp>

namespace kelvo::server {
namespace {

using nlohmann::json;
using Problem = BridgeCall::Problem;

// Token handler for nlohmann's event parser, which keeps its own nesting on a
// heap stack. Depth 1 is the call object, depth 2 the "args" array; anything
// deeper is refused on its first token.
class CallReader final : public nlohmann::json_sax<json> {
 public:
  explicit CallReader(BridgeCall& call) : call_(call) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return refuse(Problem::notACall); }

  bool string(string_t& text) override {
    if (depth_ == 2) {
      call_.args.push_back(std::move(text));
      return true;
    }
    // Text under "method" is the name, the last one winning; under "args" it is refused, and under
    // other keys it is ignored.
    if (depth_ == 1) {
      if (key_ == "method") {
        call_.method = std::move(text);
        methodSeen_ = true;
      } else if (key_ == "args") {
        return refuse(Problem::argsNotList);
      }
      return true;
    }
    return refuse(Problem::notACall);
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return nested();
  }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    // Only the call object can be open here, as nested ones were refused at their start.
    depth_ = 0;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "args") {
      depth_ = 2;
      call_.args.clear();  // a repeated "args" counts as the last one
      return true;
    }
    return nested();
  }
  bool end_array() override {
    depth_ = 1;
    return true;
  }

  // Also reached when more text follows the call object, which marks an otherwise complete call as
  // notACall.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return refuse(Problem::notACall);
  }

  bool methodSeen() const { return methodSeen_; }

 private:
  bool scalar() {
    if (depth_ == 2) return refuse(Problem::argNotText);
    if (depth_ == 1) {
      if (key_ == "method") return refuse(Problem::notACall);
      if (key_ == "args") return refuse(Problem::argsNotList);
      return true;  // other members are ignored
    }
    return refuse(Problem::notACall);
  }

  // Unlike a scalar, an object or array under an unknown key is refused, not ignored:
  // {"method":"m","x":1} passes, {"method":"m","x":[]} does not.
  bool nested() {
    if (depth_ == 2) return refuse(Problem::argNotText);
    if (depth_ == 1 && key_ == "args") return refuse(Problem::argsNotList);
    return refuse(Problem::notACall);
  }

  // Returning false makes the parser stop; the first problem noted is kept.
  bool refuse(Problem problem) {
    if (call_.problem == Problem::none) call_.problem = problem;
    return false;
  }

  BridgeCall& call_;
  int depth_ = 0;
  // The latest key at depth 1; it tells which member the next value belongs to.
  std::string key_;
  bool methodSeen_ = false;
};

}  // namespace

BridgeCall readBridgeCall(std::string_view body) {
  BridgeCall call;
  CallReader reader(call);
  // The returned flag is not needed, since each handler that stops the parse has set `problem`.
  json::sax_parse(body, &reader);
  // A missing "args" is no problem here: the list stays empty and the argument count decides
  // later. A missing "method" is caught only now, as keys may come in any order.
  if (call.problem == Problem::none && !reader.methodSeen()) call.problem = Problem::notACall;
  return call;
}

}  // namespace kelvo::server
