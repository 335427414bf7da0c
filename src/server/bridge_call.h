#pragma once
// Reading one bridge call from its request body: {"method": NAME, "args": [texts]}.
// The body comes from any page, so it is read as a stream of tokens and reading
// stops at the first thing that does not fit that shape; nothing in it is built
// into a tree, so nesting cannot exhaust the stack however deep it goes.
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

struct BridgeCall {
  enum class Problem {
    none,
    notACall,     // not JSON, not an object, a method that is not a text, or a nested value elsewhere
    argsNotList,  // "args" is not an array
    argNotText,   // an argument that is not a text
  };
  Problem problem = Problem::none;
  std::string method;             // "" when absent (or not read before a problem)
  std::vector<std::string> args;  // "args" left out means no arguments
};

BridgeCall readBridgeCall(std::string_view body);

}  // namespace kelvo::server
