// The Engine.IO / Socket.IO packet layer and the upgrade query, on their own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/notify/packet.h"
#include "service/notify/session_id.h"
#include "service/notify/upgrade_query.h"

namespace kelvo::service::notify {
namespace {

using namespace std::chrono_literals;
using Kind = ClientPacket::Kind;

TEST(NotifyPackets, OpenPacketCarriesTheSessionAndThePingRhythm) {
  const std::string packet = openPacket("abcDEF", 250ms, 4000ms);
  ASSERT_EQ(packet.front(), '0');
  const auto handshake = nlohmann::json::parse(packet.substr(1));
  EXPECT_EQ(handshake.at("sid"), "abcDEF");
  EXPECT_EQ(handshake.at("pingInterval"), 250);
  EXPECT_EQ(handshake.at("pingTimeout"), 4000);
  EXPECT_EQ(handshake.at("upgrades"), nlohmann::json::array());
}

TEST(NotifyPackets, EventCarriesTheFrameAsOneJsonString) {
  // Holds JSON inside a JSON string as well as non-ASCII text, so wrong escaping would change it
  // or break the parse below.
  const std::string frame = R"({"method":"PREPARE_DOWNLOAD_SUCCESS","result":"{\"data\":\"http://h/f\"}","name":"影片"})";
  const std::string packet = eventPacket("/inform", frame);
  ASSERT_EQ(packet.substr(0, 2), "42");
  const auto arguments = nlohmann::json::parse(packet.substr(2));
  ASSERT_EQ(arguments.size(), 2U);
  EXPECT_EQ(arguments[0], "/inform");
  EXPECT_EQ(arguments[1], frame);  // unchanged text, not an object
  EXPECT_EQ(eventPacket("/inform", "{}"), R"(42["/inform","{}"])");
}

TEST(NotifyPackets, EventWithBrokenUtf8StillParses) {
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump() throws on it by default. The
  // builder must still return a packet whose JSON part parses.
  const std::string packet = eventPacket("/inform", std::string("{\"a\":\"\xff\"}"));
  EXPECT_TRUE(nlohmann::json::accept(packet.substr(2)));
}

TEST(NotifyPackets, PongEchoesThePingPayload) {
  EXPECT_EQ(pongPacket(""), "3");
  EXPECT_EQ(pongPacket("probe"), "3probe");
  EXPECT_EQ(namespaceRefusedPacket("/admin"), R"(44/admin,"Invalid namespace")");
}

TEST(NotifyPackets, ClientPacketsAreSortedByWhatTheSessionDoes) {
  // A namespace packet without a name means "/", and the trailing comma is optional: "40/admin,"
  // and "40/admin" both give "/admin". A "4" without a valid second digit is malformed, while "43"
  // is well formed but only an otherMessage.
  const struct {
    std::string text;
    Kind kind;
    std::string payload;
  } cases[] = {
      {"2", Kind::ping, ""},
      {"2probe", Kind::ping, "probe"},
      {"3", Kind::pong, ""},
      {"1", Kind::close, ""},
      {"5", Kind::upgrade, ""},
      {"6", Kind::noop, ""},
      {"40", Kind::joinNamespace, "/"},
      {"40/admin,", Kind::joinNamespace, "/admin"},
      {"40/admin", Kind::joinNamespace, "/admin"},
      {"41", Kind::leaveNamespace, "/"},
      {"41/admin,", Kind::leaveNamespace, "/admin"},
      {R"(42["hello","x"])", Kind::otherMessage, ""},
      {"43", Kind::otherMessage, ""},
      {"", Kind::malformed, ""},
      {"4", Kind::malformed, ""},
      {"4x", Kind::malformed, ""},
      {"9", Kind::malformed, ""},
      {"hello", Kind::malformed, ""},
  };
  for (const auto& c : cases) {
    const ClientPacket packet = parseClientPacket(c.text);
    EXPECT_EQ(packet.kind, c.kind) << c.text;
    EXPECT_EQ(packet.payload, c.payload) << c.text;
  }
}

TEST(NotifyUpgradeQuery, ReadsTokenProtocolAndTransport) {
  // Values are percent-decoded, so a%2Bb%3D becomes a+b=, but a bad escape such as %zz stays as
  // written. The first of two tokens wins, and a name without "=" yields an empty value.
  const struct {
    std::string target;
    std::string token;
    std::string protocol;
    std::string transport;
  } cases[] = {
      {"/socket.go/?EIO=3&transport=websocket&token=abc", "abc", "3", "websocket"},
      {"/socket.go/?token=a%2Bb%3D&EIO=3&transport=websocket", "a+b=", "3", "websocket"},
      {"/socket.go/?token=first&token=second&EIO=3&transport=websocket", "first", "3", "websocket"},
      {"/socket.go/?EIO=4&transport=polling", "", "4", "polling"},
      {"/socket.go/?token=%zz&EIO", "%zz", "", ""},
      {"/socket.go/", "", "", ""},
      {"/socket.go/?&&=&token", "", "", ""},
  };
  for (const auto& c : cases) {
    const UpgradeQuery query = parseUpgradeQuery(c.target);
    EXPECT_EQ(query.token, c.token) << c.target;
    EXPECT_EQ(query.protocol, c.protocol) << c.target;
    EXPECT_EQ(query.transport, c.transport) << c.target;
  }
}

TEST(NotifyUpgradeQuery, OnlyEngineThreeOverWebSocketIsServed) {
  // An empty token gives no reason for refusal: this check looks only at protocol and transport.
  EXPECT_FALSE(unsupportedReason({"", "3", "websocket"}));
  EXPECT_EQ(unsupportedReason({"t", "4", "websocket"}).value_or(""), "Unsupported protocol version");
  EXPECT_EQ(unsupportedReason({"t", "3", "polling"}).value_or(""), "Transport unknown");
  EXPECT_TRUE(unsupportedReason({"t", "", ""}));
}

TEST(NotifySessionId, IdsAreUrlSafeAndDistinct) {
  const std::string first = newSessionId();
  const std::string second = newSessionId();
  EXPECT_EQ(first.size(), 20U);
  EXPECT_NE(first, second);
  // The allowed characters need no escaping in a URL; npos means that none outside the list was
  // found.
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvo::service::notify
