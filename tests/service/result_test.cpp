// A refusal becomes the envelope the page reads: its own state, and its text
// (with what the text's "{}" stands for) in the request's language.
#include <gtest/gtest.h>

#include <memory>

#include "service/result.h"

namespace kelvo::testing {
namespace {

using service::Envelope;
using service::Refusal;
using service::Result;

TEST(Result, RefusalsKeepTheirStateAndSpeakTheRequestsLanguage) {
  // The rows differ in who picks the state: the two sign-in refusals pass their own, while the
  // others pass none and get state::failed. The "de" row shows that a language without a text of
  // its own is answered in English, and the "3" rows that the same argument fills the "{}" in both
  // languages.
  const struct {
    Refusal refusal;
    std::string lang;
    int state;
    std::string text;
  } cases[] = {
      {service::refuse(service::texts::signInAgain, service::state::signInExpired), "cn",
       service::state::signInExpired, "登录已过期，请重新登录。"},
      {service::refuse(service::texts::signInFirst, service::state::signInMissing), "en",
       service::state::signInMissing, "Please sign in."},
      {service::refuse(service::texts::noSuchJob), "de", service::state::failed, "There is no such job."},
      {service::refuseWith(service::texts::mergesUnderWay, "3"), "en", service::state::failed,
       "You have 3 downloads being prepared already; please wait until one is ready."},
      {service::refuseWith(service::texts::mergesUnderWay, "3"), "cn", service::state::failed,
       "您已有 3 个下载正在准备，请等其中一个完成后再试。"},
  };
  for (const auto& c : cases) {
    const Envelope envelope = service::envelopeOf(c.refusal, c.lang);
    EXPECT_EQ(envelope.state, c.state) << c.text;
    EXPECT_EQ(envelope.message, c.text);
    // The whole JSON is compared as text, so the order of its members, the missing spaces and the
    // unescaped Chinese count too. The expected string can be joined by hand only while no text
    // here holds a quote or a backslash.
    EXPECT_EQ(envelope.text(), "{\"state\":" + std::to_string(c.state) + ",\"message\":\"" + c.text + "\"}");
  }
}

TEST(Result, HoldsAValueOrARefusal) {
  Result<std::unique_ptr<int>> held(std::make_unique<int>(7));
  ASSERT_TRUE(held);
  // A unique_ptr cannot be copied, so this compiles only if dereferencing an rvalue Result hands
  // its value out as an rvalue.
  const std::unique_ptr<int> taken = *std::move(held);
  EXPECT_EQ(*taken, 7);

  const Result<int> refused = service::refuse(service::texts::busy);
  ASSERT_FALSE(refused);
  // Compared by address: the refusal refers to the shared text itself, and a language is chosen
  // only once envelopeOf is called.
  EXPECT_EQ(refused.refusal().text, &service::texts::busy);

  const Result<void> done;
  EXPECT_TRUE(done);
  const Result<void> notDone = service::refuse(service::texts::noSuchJob);
  // The callback supplies the message of a success only; here the refusal's text stands in the
  // envelope instead of the null it would return.
  EXPECT_EQ(service::envelopeOf(notDone, "en", [] { return nullptr; }).text(),
            R"({"state":1,"message":"There is no such job."})");
  EXPECT_EQ(service::envelopeOf(done, "en", [] { return nullptr; }).text(), R"({"state":0,"message":null})");
}

}  // namespace
}  // namespace kelvo::testing
