// E-mail codes through a real SMTP conversation with a mail server on
// 127.0.0.1 that offers no STARTTLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/support/service_fixture.h"
#include "service/texts.h"
#include "util/fd.h"

namespace kelvo::testing {
namespace {

// Speaks just enough SMTP for one client at a time, without TLS; keeps every
// message it was given.
class PlainMailServer {
 public:
  // The socket, the bind and the listen all happen in the constructor, so a test that holds this
  // object already has a port that accepts connections.
  PlainMailServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address leaves sin_port at 0, which makes the kernel pick a free port on bind.
    // getsockname then writes that port back into address, so it must come after bind and before
    // port_ is read.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the mail stand-in cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started in the body rather than the initializer list because mutex_ and messages_, which the
    // thread uses, are declared after thread_ and must be constructed first.
    thread_ = std::thread([this] { serve(); });
  }
  ~PlainMailServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, so serve returns and the join can finish. The
    // listener descriptor is released only afterwards, with the members.
    thread_.join();
  }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void serve() {
    while (true) {
      // The descriptor closes at the end of each pass, after converse returns. A second client
      // waits in the listen backlog until then.
      const util::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      converse(client.get());
    }
  }

  // One read may bring half a line or several, so whatever follows the first CRLF stays in pending
  // for the next call. With "QUIT\r\nNO" buffered, line becomes "QUIT" and pending keeps "NO".
  // Returns false on end of stream or a read error.
  static bool readLine(int fd, std::string& pending, std::string& line) {
    while (true) {
      const auto end = pending.find("\r\n");
      if (end != std::string::npos) {
        line = pending.substr(0, end);
        pending.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<size_t>(n));
    }
  }

  void converse(int fd) {
    const auto say = [fd](const std::string& text) { (void)!::write(fd, text.data(), text.size()); };
    say("220 stand-in\r\n");
    std::string pending, line;
    while (readLine(fd, pending, line)) {
      // Four characters are enough to tell the commands apart: "STARTTLS" becomes "STAR", while
      // "MAIL" and "RCPT" fall through to the general 250.
      const std::string verb = line.substr(0, 4);
      if (verb == "EHLO" || verb == "HELO") {
        say("250-stand-in\r\n250 SIZE 100000\r\n");  // no STARTTLS among its extensions
      } else if (verb == "DATA") {
        say("354 go on\r\n");
        std::string message;
        while (readLine(fd, pending, line) && line != ".") message += line + "\n";
        {
          const std::lock_guard lock(mutex_);
          messages_.push_back(message);
        }
        // Sent after the message is stored, so a client that has seen this reply can rely on
        // messages() containing it.
        say("250 kept\r\n");
      } else if (verb == "QUIT") {
        say("221 bye\r\n");
        return;
      } else if (verb == "STAR") {
        say("502 not here\r\n");
      } else {
        say("250 ok\r\n");
      }
    }
  }

  util::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(Mail, ACodeGoesInPlainTextOnlyWhereTheOperatorAllowsIt) {
  PlainMailServer server;
  // The refusing run comes first because both runs share one server: its check needs an empty
  // list, and the second run then expects exactly one message.
  for (const bool plainAllowed : {false, true}) {
    ServiceFixture fixture([&](service::ServiceOptions& o) {
      o.delivery.smtpUrl = server.url();
      o.delivery.smtpFrom = "codes@example.com";
      o.delivery.smtpPlainAllowed = plainAllowed;
    });
    fixture.start();
    const Reply sent = fixture.post("/client/customer/send/mail/code", {{"email", "someone@example.com"}});
    if (plainAllowed) {
      EXPECT_EQ(sent.state(), 0) << sent.body;
      ASSERT_EQ(server.messages().size(), 1u);
      EXPECT_NE(server.messages()[0].find("Your kelvo verification code is "), std::string::npos);
    } else {
      EXPECT_EQ(sent.message(), service::say(service::texts::codeNotSent, "en")) << sent.body;
      EXPECT_TRUE(server.messages().empty()) << "a code crossed the network in plain text";
    }
  }
}

}  // namespace
}  // namespace kelvo::testing
