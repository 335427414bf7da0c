// Addresses read from fetched documents: made absolute against the document's
// address, and only ever http or https.
#include <gtest/gtest.h>

#include "net/url.h"

namespace kelvo::net {
namespace {

// Tables of addresses run through resolveHttpUrl and isHttpUrl, the first giving an absolute
// address or nullopt, the second a plain yes or no. A failed check prints the input that caused
// it, so one bad row can be found without stopping the rest.
TEST(ResolveHttpUrl, RelativeAddressesResolveAgainstTheDocumentAndOnlyHttpComesOut) {
  const std::string base = "https://cdn.example/v/1080/index.m3u8?token=abc";
  struct Case {
    const char* reference;
    std::optional<std::string> expected;
  };
  // The base's file name and query are both dropped: seg_001.ts replaces index.m3u8?token=abc.
  // Climbing above the root stops there, so five "../" from /v/1080/ give /etc/passwd on the same
  // host, still over https.
  const std::vector<Case> cases = {
      {"seg_001.ts", "https://cdn.example/v/1080/seg_001.ts"},
      {"sub/seg.ts?x=1", "https://cdn.example/v/1080/sub/seg.ts?x=1"},
      {"/root/seg.ts", "https://cdn.example/root/seg.ts"},
      {"../../../../../etc/passwd", "https://cdn.example/etc/passwd"},
      {"//other.example/seg.ts", "https://other.example/seg.ts"},
      {"http://plain.example/a.ts", "http://plain.example/a.ts"},
      {"HTTPS://Upper.example/a.ts", "https://Upper.example/a.ts"},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://files.example/a.ts", std::nullopt},
      {"data:video/mp2t;base64,AAAA", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"seg.ts\r\nX-Injected: 1", std::nullopt},
      {"seg\t.ts", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveHttpUrl(base, c.reference), c.expected) << c.reference;
  }
  // The base is held to the same rule: a plain relative name gets no address from a file or
  // unparsable base.
  EXPECT_EQ(resolveHttpUrl("file:///tmp/list.m3u8", "seg.ts"), std::nullopt);
  EXPECT_EQ(resolveHttpUrl("not an address", "seg.ts"), std::nullopt);
}

TEST(IsHttpUrl, OnlyAbsoluteHttpAddresses) {
  EXPECT_TRUE(isHttpUrl("http://127.0.0.1:8080/a.mp4"));
  EXPECT_TRUE(isHttpUrl("https://example.com/a.m3u8?x=1"));
  for (const char* text : {"", "/tmp/a.mp4", "file:///tmp/a.mp4", "concat:a|b", "example.com/a.mp4",
                           "tcp://127.0.0.1:1", "http://a/\nb"}) {
    EXPECT_FALSE(isHttpUrl(text)) << text;
  }
}

}  // namespace
}  // namespace kelvo::net
