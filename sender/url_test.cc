#include "sender/url.h"

#include <gmock/gmock.h>

namespace {

TEST(ParseUrl, SplitsTheParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case kCases[] = {
      {"http://localhost:6969/msg", "http", "", "localhost", "6969", "/msg"},
      {"http://localhost:6969", "http", "", "localhost", "6969", "/"},
      {"HTTP://Example.COM/A?b=C#frag", "http", "", "example.com", "", "/A?b=C"},
      {"http://host?q", "http", "", "host", "", "/?q"},
      {"http://u:p%40ss@proxy:3128", "http", "u:p%40ss", "proxy", "3128", "/"},
      {"http://[::1]:8080/x", "http", "", "::1", "8080", "/x"},
      {"http://[::1]/", "http", "", "::1", "", "/"},
      {"http://127.0.0.1:/", "http", "", "127.0.0.1", "", "/"},
      {"https://secure.example/", "https", "", "secure.example", "", "/"},
      {"http://h/a b\xc3\xa9", "http", "", "h", "", "/a%20b%C3%A9"},
  };
  for (const Case& c : kCases) {
    std::optional<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->Scheme, c.scheme) << c.text;
    EXPECT_EQ(url->Userinfo, c.userinfo) << c.text;
    EXPECT_EQ(url->Host, c.host) << c.text;
    EXPECT_EQ(url->Port, c.port) << c.text;
    EXPECT_EQ(url->Target, c.target) << c.text;
  }
}

TEST(ParseUrl, RejectsWhatIsNoAbsoluteUrl) {
  const char* const kInputs[] = {
      "",
      "localhost:6969",          // no "//": no authority
      "/msg",                    // relative
      "http://",                 // no host
      "http://:80/",             // no host
      "http://host:99999/",      // port out of range
      "http://host:8x/",         // port not a number
      "http://[::1/",            // bracket not closed
      "http://[::1]x/",          // junk after the bracket
      "http://a:b:c/",           // a colon in a bare host
      "http://host/\r\nX: y",    // a header smuggled in
      "1http://host/",           // a scheme starts with a letter
  };
  for (const char* input : kInputs) EXPECT_FALSE(parseUrl(input)) << "input: " << input;
}

TEST(ParseUrl, HostHeaderAndTextKeepThePortAsGiven) {
  EXPECT_EQ(hostHeader(*parseUrl("http://localhost:6969/msg")), "localhost:6969");
  EXPECT_EQ(hostHeader(*parseUrl("http://example.com/")), "example.com");
  EXPECT_EQ(hostHeader(*parseUrl("http://[::1]:6969/")), "[::1]:6969");
  EXPECT_EQ(effectivePort(*parseUrl("http://example.com/")), "80");
  EXPECT_EQ(effectivePort(*parseUrl("https://example.com/")), "443");
  EXPECT_EQ(urlText(*parseUrl("http://user:pw@Example.com:81/a?b#c")), "http://example.com:81/a?b");
}

TEST(ResolveReference, FollowsRfc3986) {
  // The examples of RFC 3986, 5.4, that an http client meets.
  Url base = *parseUrl("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> kCases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"http://other:81/x", "http://other:81/x"},
      {"HTTPS://secure/", "https://secure/"},
  };
  for (const auto& [reference, expected] : kCases) {
    std::optional<Url> url = resolveReference(base, reference);
    ASSERT_TRUE(url) << "reference: " << reference;
    EXPECT_EQ(urlText(*url), expected) << "reference: " << reference;
  }
}

TEST(ResolveReference, KeepsTheBasePortAndRejectsBadReferences) {
  Url base = *parseUrl("http://localhost:6969/msg");
  EXPECT_EQ(urlText(*resolveReference(base, "/other")), "http://localhost:6969/other");
  EXPECT_FALSE(resolveReference(base, "http://"));
  EXPECT_FALSE(resolveReference(base, "/a\nb"));
}

}  // namespace
