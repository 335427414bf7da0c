#pragma once
// What the client's upgrade request says in its query: which protocol it
// speaks, over which transport, and who it is.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::service::notify {

struct UpgradeQuery {
  std::string token;      // the sign-in token; empty when none was given
  std::string protocol;   // "EIO"
  std::string transport;  // "transport"
};

// Reads the query of a request target such as
// "/socket.go/?EIO=3&transport=websocket&token=abc"; values are percent-decoded.
UpgradeQuery parseUpgradeQuery(std::string_view target);

// Why this session cannot be served (only Engine.IO 3 over WebSocket is), or nothing.
std::optional<std::string> unsupportedReason(const UpgradeQuery& query);

}  // namespace kelvo::service::notify
