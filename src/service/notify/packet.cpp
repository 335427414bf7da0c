#include "service/notify/packet.h"

#include <nlohmann/json.hpp>

namespace kelvo::service::notify {
namespace {

// Engine.IO packet types (the first character of every text frame).
constexpr char kOpen = '0';
constexpr char kClose = '1';
constexpr char kPing = '2';
constexpr char kPong = '3';
constexpr char kMessage = '4';
constexpr char kUpgrade = '5';
constexpr char kNoop = '6';

// Socket.IO packet types (the first character of an Engine.IO message).
constexpr char kConnect = '0';
constexpr char kDisconnect = '1';

// "/chat,..." names a namespace up to the comma; anything else is "/".
std::string namespaceOf(std::string_view rest) {
  if (rest.empty() || rest.front() != '/') return "/";
  const auto comma = rest.find(',');
  return std::string(rest.substr(0, comma));
}

}  // namespace

std::string openPacket(std::string_view sessionId, std::chrono::milliseconds pingInterval,
                       std::chrono::milliseconds pingTimeout) {
  const nlohmann::json handshake = {
      {"sid", std::string(sessionId)},
      {"upgrades", nlohmann::json::array()},  // already on the WebSocket: nothing to upgrade to
      {"pingInterval", pingInterval.count()},
      {"pingTimeout", pingTimeout.count()},
  };
  return std::string(1, kOpen) + handshake.dump();
}

std::string pongPacket(std::string_view pingPayload) { return std::string(1, kPong) + std::string(pingPayload); }

std::string eventPacket(std::string_view event, std::string_view text) {
  const nlohmann::json arguments = {std::string(event), std::string(text)};
  // A text that is not valid UTF-8 is written with replacement characters
  // rather than refused: the client still gets a frame it can parse.
  return std::string{kMessage, '2'} + arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string namespaceRefusedPacket(std::string_view name) {
  return std::string{kMessage, '4'} + std::string(name) + "," + nlohmann::json("Invalid namespace").dump();
}

ClientPacket parseClientPacket(std::string_view text) {
  using Kind = ClientPacket::Kind;
  if (text.empty()) return {Kind::malformed, {}};
  const std::string_view rest = text.substr(1);
  switch (text.front()) {
    case kPing: return {Kind::ping, std::string(rest)};
    case kPong: return {Kind::pong, std::string(rest)};
    case kClose: return {Kind::close, {}};
    case kUpgrade: return {Kind::upgrade, {}};
    case kNoop: return {Kind::noop, {}};
    case kMessage:
      if (rest.empty()) return {Kind::malformed, {}};
      if (rest.front() == kConnect) return {Kind::joinNamespace, namespaceOf(rest.substr(1))};
      if (rest.front() == kDisconnect) return {Kind::leaveNamespace, namespaceOf(rest.substr(1))};
      if (rest.front() >= '2' && rest.front() <= '6') return {Kind::otherMessage, {}};
      return {Kind::malformed, {}};
    default: return {Kind::malformed, {}};
  }
}

}  // namespace kelvo::service::notify
