// Form bodies: urlencoded and multipart, including odd but valid inputs.
#include <gtest/gtest.h>

#include "service/http/form.h"

namespace kelvo::service::http {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Pairs are split at the raw & and = before the escapes are decoded, so "k%3D=v%26" is one pair,
// "k=" with "v&". Empty segments such as the leading "&&" yield no item, while "a" and "b=" both
// yield an empty value. An empty text is a valid form without items.
TEST(Form, UrlEncoded) {
  const struct {
    std::string text;
    // An ordered list and not a map: repeated names stay separate items in the order they were
    // sent.
    Items items;
  } cases[] = {
      {"a=1&b=two", {{"a", "1"}, {"b", "two"}}},
      {"a=%E4%BD%A0+b&a=2", {{"a", "\xE4\xBD\xA0 b"}, {"a", "2"}}},
      {"&&a&b=", {{"a", ""}, {"b", ""}}},
      {"k%3D=v%26", {{"k=", "v&"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const FormResult result = parseUrlEncoded(c.text);
    ASSERT_TRUE(result.ok()) << c.text;
    EXPECT_EQ(result->items(), c.items) << c.text;
  }
  // An escape needs two hex digits, in a name as well as in a value: these have none, one, a wrong
  // first digit, and a wrong pair in the name.
  for (const std::string bad : {"a=%", "a=%4", "a=%x1", "%zz=1"}) EXPECT_FALSE(parseUrlEncoded(bad).ok()) << bad;
}

// The CRLF before a delimiter belongs to the delimiter and not to the value. That is how "e" comes
// out empty, while the "--b" line inside "t" stays in its value because the boundary is "b c".
TEST(Form, Multipart) {
  const struct {
    std::string type;
    std::string body;
    Items items;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\ncn\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nen\r\n--XyZ--\r\n",
       {{"a", "1"}, {"lang", "cn"}, {"lang", "en"}}},
      // quoted boundary, preamble, empty value, value holding CRLF and a near-boundary
      {"multipart/form-data; charset=utf-8; boundary=\"b c\"",
       "preamble\r\n--b c\r\ncontent-disposition: form-data; name=\"e\"\r\n\r\n\r\n"
       "--b c\r\nContent-Disposition: form-data; name=\"t\"\r\nContent-Type: text/plain\r\n\r\nx\r\n--b\r\ny\r\n--b c--",
       {{"e", ""}, {"t", "x\r\n--b\r\ny"}}},
      // a file part, a name with an escaped quote and a semicolon
      {"multipart/form-data; boundary=q",
       "--q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a;b.txt\"\r\n\r\nBYTES\r\n"
       "--q\r\nContent-Disposition: form-data; name=\"x\\\"y;z\"\r\n\r\nv\r\n--q--",
       {{"f", "BYTES"}, {"x\"y;z", "v"}}},
      {"multipart/form-data; boundary=q", "--q--", {}},
  };
  for (const auto& c : cases) {
    const FormResult result = parseMultipart(c.type, c.body);
    ASSERT_TRUE(result.ok()) << c.body;
    EXPECT_EQ(result->items(), c.items) << c.body;
  }
}

// Each case breaks one rule of the framing or the part headers. With "boundary=" the body "----"
// would be a proper closing line for an empty boundary, and it is still refused. A last "--q"
// without its trailing "--" does not end the form.
TEST(Form, MultipartRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"multipart/form-data", "--q--"},
      {"multipart/form-data; boundary=", "----"},
      {"multipart/form-data; boundary=q", ""},
      {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"},
      {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--q"},
      {"multipart/form-data; boundary=q", "--qjunk\r\n\r\nv\r\n--q--"},
      {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--q--"},
      {"multipart/form-data; boundary=q", "--q\r\n\r\nnameless\r\n--q--"},
      {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: form-data; name=\"a\"\r\nv\r\n--q--"},
  };
  for (const auto& [type, body] : cases) EXPECT_FALSE(parseMultipart(type, body).ok()) << type << " | " << body;
}

// The media type is matched whatever its case and parameters. A body of another type, or of none,
// gives a successful result with no items, not a failure.
TEST(Form, BodyByContentType) {
  EXPECT_EQ(parseBody("Application/X-WWW-Form-Urlencoded; charset=utf-8", "a=1")->first("a"), "1");
  EXPECT_EQ(parseBody("application/json", "{\"a\":1}")->items().size(), 0u);
  EXPECT_EQ(parseBody("", "a=1")->items().size(), 0u);
}

}  // namespace
}  // namespace kelvo::service::http
