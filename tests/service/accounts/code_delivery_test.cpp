// Verification codes leaving the service: by SMS through the provider's web
// hook, which may answer with an error, and by e-mail through a real mail
// server on 127.0.0.1, from whose received mail the code is read.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "service/support/program_output.h"
#include "service/support/service_fixture.h"
#include "service/support/service_instance.h"

namespace kelvo::testing {
namespace {

TEST(SmsDelivery, AProviderErrorSaysTheCodeWasNotSentAndThatCodeNeverSignsUp) {
  ServiceFixture fixture;
  fixture.start();
  StandIn closed;  // a provider address nothing answers on
  closed.start();
  closed.stop();

  struct Case {
    std::string what;
    int status;  // what the provider answers
    std::string mobile;
  };
  const std::vector<Case> failures = {
      {"the provider fails", 500, "13800000001"},
      {"the provider refuses the message", 400, "13800000002"},
      {"the provider refuses our credentials", 401, "13800000003"},
  };
  const auto signUp = [&](const std::string& mobile, const std::string& code) {
    return fixture.post("/client/customer/signup",
                        {{"mobile", mobile}, {"code", code}, {"password", "abc123"}, {"terms", "true"}});
  };
  for (const auto& c : failures) {
    fixture.sms().answerWith(c.status);
    for (const auto& [lang, text] : {std::pair<std::string, std::string>{"en", "The code could not be sent; please try again later."},
                                     {"cn", "验证码发送失败，请稍后再试。"}}) {
      const Reply sent = fixture.post("/client/customer/send/sms/code", {{"mobile", c.mobile}, {"lang", lang}});
      EXPECT_EQ(sent.status, 200) << c.what;
      EXPECT_EQ(sent.state(), 1) << c.what << ": " << sent.body;
      EXPECT_EQ(sent.message(), text) << c.what;
    }
    // The provider got a code it did not pass on; the service must not take it.
    const std::string undelivered = fixture.sms().codeFor(c.mobile);
    ASSERT_FALSE(undelivered.empty()) << c.what;
    EXPECT_EQ(signUp(c.mobile, undelivered).message(), "The code is wrong or has expired.") << c.what;

    // Once the provider works again a new code goes out at once (no wait for
    // a send that never reached anyone) and signs up.
    fixture.sms().answerWith(200);
    const Reply again = fixture.post("/client/customer/send/sms/code", {{"mobile", c.mobile}});
    ASSERT_EQ(again.state(), 0) << c.what << ": " << again.body;
    const std::string delivered = fixture.sms().codeFor(c.mobile);
    EXPECT_EQ(signUp(c.mobile, delivered).state(), 0) << c.what;
  }

  ServiceFixture unreachable([&closed](service::ServiceOptions& o) { o.delivery.smsWebhook = closed.base() + "/sms"; });
  unreachable.start();
  const Reply sent = unreachable.post("/client/customer/send/sms/code", {{"mobile", "13800000004"}});
  EXPECT_EQ(sent.state(), 1) << sent.body;
  EXPECT_EQ(sent.message(), "The code could not be sent; please try again later.");
}

// The mail server of the test; see smtp_sink.py.
class MailSink {
 public:
  MailSink()
      : output_("/usr/bin/python3", {"-u", std::string(KELVO_SOURCE_DIR) + "/tests/service/support/smtp_sink.py"},
                {{"PATH", "/usr/bin:/bin"}}, dir_.path().string()) {
    const auto port = output_.await("listening ([0-9]+)");
    if (!port) throw std::runtime_error("the mail server did not start: " + output_.text());
    port_ = std::stoi(*port);
  }
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  ProgramOutput& output() { return output_; }

 private:
  TempDir dir_;
  ProgramOutput output_;
  int port_ = 0;
};

TEST(MailDelivery, TheCodeInTheReceivedMailRegistersAndNeverReachesTheOutput) {
  MailSink mail;
  TempDir dir;
  Instance service("sqlite://" + (dir / "s.db").string(), dir,
                   {"--smtp-url", mail.url(), "--smtp-from", "codes@kelvo.test", "--smtp-allow-plain"});

  const std::size_t before = mail.output().size();
  const Reply sent = service.post("/client/customer/send/mail/code", {{"email", "reader@example.com"}, {"lang", "en"}});
  ASSERT_EQ(sent.state(), 0) << sent.body << "\n" << service.output().text();
  const auto message = mail.output().await("(MAIL FROM [\\s\\S]*?END MAIL)", before);
  ASSERT_TRUE(message) << mail.output().text();
  EXPECT_TRUE(message->starts_with("MAIL FROM codes@kelvo.test TO reader@example.com\n")) << *message;
  EXPECT_NE(message->find("To: reader@example.com"), std::string::npos) << *message;
  EXPECT_NE(message->find("From: codes@kelvo.test"), std::string::npos) << *message;
  std::smatch found;
  ASSERT_TRUE(std::regex_search(*message, found, std::regex("verification code is ([0-9]{6})"))) << *message;
  const std::string code = found[1];

  const Reply made = service.post("/client/customer/signup", {{"email", "reader@example.com"},
                                                              {"code", code},
                                                              {"password", "r3ader"},
                                                              {"terms", "true"}});
  ASSERT_EQ(made.state(), 0) << made.body;
  const Reply login = service.post("/client/customer/login", {{"name", "reader@example.com"}, {"password", "r3ader"}});
  EXPECT_EQ(login.state(), 0) << login.body;
  // Mail is set up, so no code is printed; a secret on the console is one too many.
  EXPECT_EQ(service.output().text().find(code), std::string::npos) << service.output().text();
  EXPECT_EQ(service.output().text().find("Verification code for"), std::string::npos);

  // A mailbox the server refuses, and a mail server that is gone: the page is
  // told the code was not sent, in its language.
  const Reply bounced = service.post("/client/customer/send/mail/code", {{"email", "bounce@example.com"}, {"lang", "cn"}});
  EXPECT_EQ(bounced.state(), 1) << bounced.body;
  EXPECT_EQ(bounced.message(), "验证码发送失败，请稍后再试。");
  TempDir otherDir;
  StandIn nothing;  // a port with nothing on it
  nothing.start();
  nothing.stop();
  Instance orphan("sqlite://" + (otherDir / "s.db").string(), otherDir,
                  {"--smtp-url", "smtp://127.0.0.1:" + std::to_string(nothing.port()), "--smtp-from", "codes@kelvo.test"});
  const Reply lost = orphan.post("/client/customer/send/mail/code", {{"email", "reader@example.com"}, {"lang", "en"}});
  EXPECT_EQ(lost.state(), 1) << lost.body;
  EXPECT_EQ(lost.message(), "The code could not be sent; please try again later.");
}

}  // namespace
}  // namespace kelvo::testing
