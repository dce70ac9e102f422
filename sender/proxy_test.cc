#include "sender/proxy.h"

#include <gmock/gmock.h>

namespace {

TEST(NoProxy, MatchesEntries) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool excluded;
  };
  constexpr bool kExcluded = true, kProxied = false;
  const Case kCases[] = {
      {"", "http://example.com/", kProxied},
      {"*", "http://example.com/", kExcluded},
      {"example.com", "http://example.com/", kExcluded},
      {"example.com", "http://www.example.com/", kExcluded},
      {"example.com", "http://notexample.com/", kProxied},
      {"example.com", "http://example.com.evil/", kProxied},
      {"Example.COM", "http://example.com/", kExcluded},
      {".example.com", "http://example.com/", kProxied},
      {".example.com", "http://a.b.example.com/", kExcluded},
      {"*.example.com", "http://example.com/", kProxied},
      {"*.example.com", "http://a.example.com/", kExcluded},
      {"example.com", "http://example.com./", kExcluded},  // the root's dot
      {"other.org, example.com ,x", "http://example.com/", kExcluded},
      {"other.org,,x", "http://example.com/", kProxied},
      {"example.com:8080", "http://example.com:8080/", kExcluded},
      {"example.com:8080", "http://example.com:8081/", kProxied},
      {"example.com:80", "http://example.com/", kExcluded},  // the default port
      {"10.1.2.3", "http://10.1.2.3:6969/", kExcluded},
      {"10.1.2.3", "http://10.1.2.4/", kProxied},
      {"10.1.2.3:6969", "http://10.1.2.3:6969/", kExcluded},
      {"10.1.2.3:6969", "http://10.1.2.3:80/", kProxied},
      {"10.0.0.0/8", "http://10.200.3.4/", kExcluded},
      {"10.0.0.0/8", "http://11.0.0.1/", kProxied},
      {"192.168.4.0/22", "http://192.168.7.255/", kExcluded},
      {"192.168.4.0/22", "http://192.168.8.0/", kProxied},
      {"0.0.0.0/0", "http://8.8.8.8/", kExcluded},
      {"10.0.0.0/8", "http://ten.example/", kProxied},  // a name is no address
      {"2001:db8::1", "http://[2001:db8::1]/", kExcluded},
      {"[2001:db8::1]:81", "http://[2001:db8::1]:81/", kExcluded},
      {"[2001:db8::1]:81", "http://[2001:db8::1]/", kProxied},
      {"2001:db8::/32", "http://[2001:db8:ffff::9]/", kExcluded},
      {"2001:db8::/32", "http://[2001:db9::9]/", kProxied},
      {"10.0.0.0/8", "http://[::ffff:10.0.0.1]/", kExcluded},  // IPv4-mapped
      {"10.0.0.0/33", "http://10.0.0.1/", kProxied},           // no such range
      {"example.com:", "http://example.com/", kProxied},       // malformed port
      {".", "http://example.com/", kProxied},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(excludedByNoProxy(c.no_proxy, *parseUrl(c.url)), c.excluded)
        << "NO_PROXY=" << c.no_proxy << " url=" << c.url;
  }
}

TEST(ChooseProxy, ReadsTheEnvironment) {
  struct Case {
    const char* name;
    ProxyEnvironment environment;
    const char* url;
    const char* proxy;  // the proxy's URL text, "" for a direct request
    const char* failure;
  };
  const Case kCases[] = {
      {"nothing set", {}, "http://example.com:6969/msg", "", ""},
      {"HTTP_PROXY", {"http://proxy:3128", "", "", "", ""}, "http://example.com:6969/msg", "http://proxy:3128/", ""},
      {"http_proxy", {"", "http://low:1", "", "", ""}, "http://example.com/", "http://low:1/", ""},
      {"HTTP_PROXY first", {"http://up:1", "http://low:1", "", "", ""}, "http://example.com/", "http://up:1/", ""},
      {"no scheme means http", {"proxy:3128", "", "", "", ""}, "http://example.com/", "http://proxy:3128/", ""},
      {"no port", {"proxy", "", "", "", ""}, "http://example.com/", "http://proxy/", ""},
      {"blanks around", {"  http://proxy:3128 ", "", "", "", ""}, "http://example.com/", "http://proxy:3128/", ""},
      {"credentials kept", {"http://u:p@proxy:3128", "", "", "", ""}, "http://example.com/", "http://proxy:3128/",
       ""},
      {"localhost direct", {"http://proxy:3128", "", "", "", ""}, "http://localhost:6969/msg", "", ""},
      {"LOCALHOST direct", {"http://proxy:3128", "", "", "", ""}, "http://LocalHost:6969/msg", "", ""},
      {"127.x direct", {"http://proxy:3128", "", "", "", ""}, "http://127.8.9.10:6969/msg", "", ""},
      {"::1 direct", {"http://proxy:3128", "", "", "", ""}, "http://[::1]:6969/msg", "", ""},
      {"NO_PROXY", {"http://proxy:3128", "", "example.com", "", ""}, "http://example.com/", "", ""},
      {"no_proxy", {"http://proxy:3128", "", "", "example.com", ""}, "http://example.com/", "", ""},
      {"NO_PROXY before no_proxy", {"http://proxy:3128", "", "other.org", "example.com", ""}, "http://example.com/",
       "http://proxy:3128/", ""},
      {"NO_PROXY elsewhere", {"http://proxy:3128", "", "other.org", "", ""}, "http://example.com/",
       "http://proxy:3128/", ""},
      {"CGI ignores HTTP_PROXY", {"http://injected:1", "", "", "", "GET"}, "http://example.com/", "", ""},
      {"CGI keeps http_proxy", {"http://injected:1", "http://low:1", "", "", "POST"}, "http://example.com/",
       "http://low:1/", ""},
      {"https proxy", {"https://proxy:3128", "", "", "", ""}, "http://example.com/", "",
       "unsupported proxy scheme \"https\" (only http:// proxies are supported)"},
      {"socks proxy", {"socks5://proxy:1080", "", "", "", ""}, "http://example.com/", "",
       "unsupported proxy scheme \"socks5\" (only http:// proxies are supported)"},
      {"bad proxy", {"http://proxy:99999", "", "", "", ""}, "http://example.com/", "",
       "invalid proxy address \"http://proxy:99999\""},
      {"bad proxy unused for localhost", {"http://proxy:99999", "", "", "", ""}, "http://localhost/", "", ""},
  };
  for (const Case& c : kCases) {
    ProxyChoice choice = chooseProxy(c.environment, *parseUrl(c.url));
    EXPECT_EQ(choice.Proxy ? urlText(*choice.Proxy) : "", c.proxy) << c.name;
    EXPECT_EQ(choice.Failure, c.failure) << c.name;
  }
}

TEST(ChooseProxy, KeepsTheProxyCredentials) {
  ProxyEnvironment environment;
  environment.HTTP_PROXY = "http://user:p%40ss@proxy:3128";
  ProxyChoice choice = chooseProxy(environment, *parseUrl("http://example.com/"));
  ASSERT_TRUE(choice.Proxy);
  EXPECT_EQ(choice.Proxy->Userinfo, "user:p%40ss");
}

// The credentials of a proxy URL, decoded and in base64, for every length
// that pads differently.
TEST(ProxyAuthorization, IsBasicWithTheDecodedCredentials) {
  const struct {
    const char* userinfo;
    const char* value;
  } kCases[] = {
      {"ann:s%3Acret", "Basic YW5uOnM6Y3JldA=="},  // ann:s:cret
      {"a:", "Basic YTo="},                          // a:
      {"ab:c", "Basic YWI6Yw=="},                    // ab:c
      {"abc:de", "Basic YWJjOmRl"},                  // abc:de
      {"user", "Basic dXNlcjo="},                    // no password: user:
      {"%zz:%4", "Basic JXp6OiU0"},                  // escapes that are none stay: %zz:%4
      {"%41%42:%e2%82%ac", "Basic QUI64oKs"},        // AB:€
  };
  for (const auto& c : kCases) EXPECT_EQ(proxyAuthorization(c.userinfo), c.value) << c.userinfo;
}

}  // namespace
