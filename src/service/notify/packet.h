#pragma once
// The two thin wire layers the page's notification client speaks over one
// WebSocket: Engine.IO 3 packets (a type digit and a payload) carrying
// Socket.IO 2 packets (a type digit, an optional namespace, a JSON payload).
// Only what a WebSocket-only session needs is here: no polling, no binary.
#include <chrono>
#include <string>
#include <string_view>

namespace kelvo::service::notify {

// The Engine.IO handshake: the session id and the ping rhythm the client must keep.
std::string openPacket(std::string_view sessionId, std::chrono::milliseconds pingInterval,
                       std::chrono::milliseconds pingTimeout);

// Tells the client it joined the default namespace "/".
inline constexpr std::string_view kNamespaceJoined = "40";
// The service ends the client's membership of "/": Socket.IO clients do not reconnect after it.
inline constexpr std::string_view kDisconnected = "41";

// The answer to a ping; the client may put a payload on its ping ("probe").
std::string pongPacket(std::string_view pingPayload);

// A Socket.IO event on the default namespace with one text argument:
// 42["<event>","<text>"], both written as JSON strings.
std::string eventPacket(std::string_view event, std::string_view text);

// Refuses a namespace other than "/", the one namespace served here.
std::string namespaceRefusedPacket(std::string_view name);

// One packet read from the client, sorted by what the session does with it.
struct ClientPacket {
  enum class Kind {
    ping,            // answer with a pong carrying `payload`
    pong,            // nothing to do (liveness only)
    close,           // the client ends the session
    upgrade,         // only sent when upgrading from polling: ignored
    noop,
    joinNamespace,   // Socket.IO connect; `payload` is the namespace
    leaveNamespace,  // Socket.IO disconnect; `payload` is the namespace
    otherMessage,    // events, acks, errors: the page sends none, ignored
    malformed,
  };
  Kind kind = Kind::malformed;
  std::string payload;
};

ClientPacket parseClientPacket(std::string_view text);

}  // namespace kelvo::service::notify
