/*
 * Checks the routing functions by calling them directly on strings, with no socket. Tables of
 * method, raw target and expected answer go through one helper that calls routeRequest and
 * compares both the kind and the Location; a second helper first spreads such a table over several
 * methods. The tables follow the order in which the router decides: control bytes and unparsable
 * targets, then cleaning redirects, then the path, then the method, then the trailing slash. A
 * last group checks cleanPath against a step-by-step model on every short path, and the search for
 * a semicolon in the query. The tests share only constant data, so they can run in any order.
 */
#include "server/routing.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/clean_path_steps.h"
#include "test/support/shown.h"

namespace {

using Kind = Route::Kind;

// Kinds are compared by these names so that a failed test prints "301" or "404" instead of a bare
// enum value. The switch has no default, which lets a compiler warn when a new kind is added
// without a name here.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kHandle: return "handle";
    case Kind::kRedirect: return "301";
    case Kind::kNotFound: return "404";
    case Kind::kMethodNotAllowed: return "405";
    case Kind::kOptionsAsterisk: return "OPTIONS *";
    case Kind::kBadRequest: return "400";
  }
  return "?";
}

// The quotes make an empty text or a space at the end visible in a failure message.
std::string shown(std::string_view text) { return "\"" + test::shownBytes(text) + "\""; }

// One row of a table. The strings are built from literals, so a literal with a NUL byte inside
// would be cut there; such a target has to be put together by hand.
struct RouteCase {
  std::string method;
  std::string target;
  Kind kind;
  // Left out for the other kinds, where expectRoutes requires the route's own location to be empty
  // and does not read this field.
  std::string location = {};  // for kRedirect
};

void expectRoutes(const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    Route route = routeRequest(c.method, c.target);
    std::string input = c.method + " " + shown(c.target);
    // One side has to be a std::string: two const char pointers would be compared by address, not
    // by text.
    EXPECT_EQ(kindName(route.kind), std::string(kindName(c.kind))) << "input: " << input;
    if (c.kind == Kind::kRedirect) {
      EXPECT_EQ(shown(route.location), shown(c.location)) << "input: " << input;
    } else {
      // A Location on an answer that is no redirect is a failure too, so no branch of the router
      // may leave one behind.
      EXPECT_EQ(route.location, "") << "input: " << input;
    }
  }
}

// Every method on every target in the list gets the same answer.
void expectRoutesForMethods(const std::vector<std::string>& methods,
                            const std::vector<RouteCase>& cases) {
  for (const std::string& method : methods) {
    // The table is const and shared by all the methods, so each round fills in the method on its
    // own copy. Whatever the rows hold as method, here "", is overwritten.
    std::vector<RouteCase> withMethod = cases;
    for (RouteCase& c : withMethod) c.method = method;
    expectRoutes(withMethod);
  }
}

// Lower-case "post" is here because methods are compared byte for byte: it is a different method
// from POST. CONNECT, which has a target form of its own, is tested separately.
const std::vector<std::string> kSomeMethods = {"POST", "GET",  "HEAD",  "PUT",
                                               "post", "OPTIONS", "PATCH", "TRACE"};

// Two ways lead to the handler. Targets that start with "/msg" and then end or go on with "?" are
// settled by the shortcut at the top of routeRequest. The escaped and absolute ones miss it and
// are split and decoded first: in "/ms%67" the digits give 6 * 16 + 7 = 103, the letter "g". Both
// ways must give the same answer.
TEST(RouteRequest, PostOnMessagePathIsHandled) {
  expectRoutes({
      {"POST", "/msg", Kind::kHandle},
      {"POST", "/msg?x=1", Kind::kHandle},
      {"POST", "/msg?any=thing", Kind::kHandle},
      {"POST", "/msg?", Kind::kHandle},
      {"POST", "/msg?x#y", Kind::kHandle},          // "#" after "?" is query
      {"POST", "/msg?a=%zz", Kind::kHandle},        // the query is not decoded
      {"POST", "/msg?q=\xC3\xA9", Kind::kHandle},
      {"POST", "/ms%67", Kind::kHandle},
      {"POST", "/%6D%73%67", Kind::kHandle},
      {"POST", "/%6d%73%67?x=1", Kind::kHandle},   // lower-case hex digits
      {"POST", "http://example.com/msg", Kind::kHandle},
      {"POST", "http://other.host:8080/msg?x=1", Kind::kHandle},  // the host plays no part
      {"POST", "HTTPS://example.com/ms%67", Kind::kHandle},
  });
}

// The path has to match before the method is looked at, so these get 405 and not 404. "POSTX",
// "POS" and "" check that the method is compared whole, not by prefix.
TEST(RouteRequest, OtherMethodOnMessagePathIsNotAllowed) {
  std::vector<RouteCase> cases;
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE",
                             "CONNECT", "post", "Post", "POSTX", "POS", ""}) {
    cases.push_back({method, "/msg", Kind::kMethodNotAllowed});
    cases.push_back({method, "/msg?x=1", Kind::kMethodNotAllowed});
    cases.push_back({method, "/ms%67", Kind::kMethodNotAllowed});
    // The method test comes before the trailing-slash redirect.
    cases.push_back({method, "/msg/", Kind::kMethodNotAllowed});
    // Decodes to "/msg/", which counts as clean because the last segment may be empty. No cleaning
    // redirect comes first, so the method decides.
    cases.push_back({method, "/msg%2F", Kind::kMethodNotAllowed});
    cases.push_back({method, "http://example.com/msg/", Kind::kMethodNotAllowed});
  }
  expectRoutes(cases);
}

// This Location is put together from the scheme and authority as received, the fixed "/msg", and
// the query. The query is not decoded, so "%2F" and "%zz" come back as they were; only bytes of
// 128 or more are rewritten, 0xC3 becoming "%c3". The cleaning redirect treats such bytes
// differently: it leaves them raw in the query and writes upper-case escapes in the path.
TEST(RouteRequest, PostOnMessagePathWithTrailingSlashIsRedirected) {
  expectRoutes({
      {"POST", "/msg/", Kind::kRedirect, "/msg"},
      {"POST", "/msg/?x=1", Kind::kRedirect, "/msg?x=1"},
      {"POST", "/msg/?a=1", Kind::kRedirect, "/msg?a=1"},
      {"POST", "/msg/?", Kind::kRedirect, "/msg?"},  // an empty query keeps its "?"
      {"POST", "/msg%2F", Kind::kRedirect, "/msg"},  // the decoded path is /msg/
      {"POST", "/msg%2f?x=%2F", Kind::kRedirect, "/msg?x=%2F"},
      {"POST", "/msg/?a=%zz;b#c", Kind::kRedirect, "/msg?a=%zz;b#c"},
      // Bytes of 128 or more in this Location go out as lower-case escapes.
      {"POST", "/msg/?q=\xC3\xA9", Kind::kRedirect, "/msg?q=%c3%a9"},
      {"POST", "/msg/?\xFF\x80", Kind::kRedirect, "/msg?%ff%80"},
      {"POST", "http://example.com/msg/", Kind::kRedirect, "http://example.com/msg"},
      {"POST", "http://example.com/msg/?x=1", Kind::kRedirect, "http://example.com/msg?x=1"},
      {"POST", "http://example.com/msg/?q=\xC3\xA9", Kind::kRedirect,
       "http://example.com/msg?q=%c3%a9"},
      {"POST", "http://caf\xC3\xA9/msg/", Kind::kRedirect, "http://caf%c3%a9/msg"},
  });
}

// Cleaning comes before the path and the method are matched, so even "//other" is redirected and
// gets its 404 only on the next request. Cleaning keeps a trailing slash: "/msg//" goes to
// "/msg/", and a POST there needs a second redirect to reach "/msg". "/msg/." does not end in a
// slash, so it goes straight to "/msg". The path is encoded again after decoding; otherwise the
// "%3F" in "//a%3Fb" would come back as a "?" and start a query.
TEST(RouteRequest, UncleanPathIsRedirectedWhateverTheMethod) {
  expectRoutesForMethods(
      kSomeMethods,
      {
          {"", "//msg", Kind::kRedirect, "/msg"},
          {"", "/./msg", Kind::kRedirect, "/msg"},
          {"", "/x/../msg", Kind::kRedirect, "/msg"},
          {"", "/msg/.", Kind::kRedirect, "/msg"},
          {"", "/msg/x/..", Kind::kRedirect, "/msg"},
          {"", "/../msg", Kind::kRedirect, "/msg"},  // ".." never climbs above "/"
          {"", "/../../msg", Kind::kRedirect, "/msg"},
          {"", "///msg", Kind::kRedirect, "/msg"},
          {"", "//msg?x=1", Kind::kRedirect, "/msg?x=1"},
          {"", "//msg?", Kind::kRedirect, "/msg?"},
          {"", "//msg?a#b", Kind::kRedirect, "/msg?a#b"},
          {"", "/msg//", Kind::kRedirect, "/msg/"},
          {"", "/msg/./", Kind::kRedirect, "/msg/"},
          {"", "/msg/x/../", Kind::kRedirect, "/msg/"},
          {"", "//other", Kind::kRedirect, "/other"},
          {"", "/a/../other", Kind::kRedirect, "/other"},
          {"", "/msg/..", Kind::kRedirect, "/"},
          {"", "/..", Kind::kRedirect, "/"},
          {"", "/.", Kind::kRedirect, "/"},
          {"", "//", Kind::kRedirect, "/"},
          {"", "/./", Kind::kRedirect, "/"},
          {"", "/a/b/../../c/", Kind::kRedirect, "/c/"},
          {"", "/a/./b/.//c", Kind::kRedirect, "/a/b/c"},
          {"", "/a/.../b/..", Kind::kRedirect, "/a/..."},  // "..." is a plain segment
          // Cleaning works on the decoded path.
          {"", "/msg/%2E", Kind::kRedirect, "/msg"},
          {"", "/x%2F..%2Fmsg", Kind::kRedirect, "/msg"},
          {"", "/%2F%2Fmsg", Kind::kRedirect, "/msg"},
          {"", "/msg%2F%2F", Kind::kRedirect, "/msg/"},
          // The clean path is percent-encoded, upper-case, with the kept set
          // left alone; the query is copied unchanged.
          {"", "//-_.~$&+,:;=@", Kind::kRedirect, "/-_.~$&+,:;=@"},
          {"", "//a%20b", Kind::kRedirect, "/a%20b"},
          {"", "//a%3Fb%23c%25", Kind::kRedirect, "/a%3Fb%23c%25"},
          {"", "//a!*'()[]\"<>\\^`{|}", Kind::kRedirect,
           "/a%21%2A%27%28%29%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
          {"", "//%00%1f%7f", Kind::kRedirect, "/%00%1F%7F"},
          {"", "//caf\xC3\xA9", Kind::kRedirect, "/caf%C3%A9"},
          {"", "//caf%c3%a9", Kind::kRedirect, "/caf%C3%A9"},
          {"", "//msg?q=\xC3\xA9", Kind::kRedirect, "/msg?q=\xC3\xA9"},
          {"", "//msg?a=%zz;b", Kind::kRedirect, "/msg?a=%zz;b"},
          {"", "//msg#x", Kind::kRedirect, "/msg%23x"},  // "#" is a path byte
          {"", "/#/../msg", Kind::kRedirect, "/msg"},
      });
}

TEST(RouteRequest, UncleanAbsoluteUrlKeepsItsSchemeAndAuthority) {
  expectRoutesForMethods(
      kSomeMethods,
      {
          {"", "http://example.com//msg?x=1", Kind::kRedirect, "http://example.com/msg?x=1"},
          {"", "http://example.com/x/../msg", Kind::kRedirect, "http://example.com/msg"},
          {"", "http://example.com", Kind::kRedirect, "http://example.com/"},
          {"", "http://example.com?x=1", Kind::kRedirect, "http://example.com/?x=1"},
          {"", "http://example.com?", Kind::kRedirect, "http://example.com/?"},
          {"", "HTTP://user@Example.COM:80//msg/", Kind::kRedirect,
           "HTTP://user@Example.COM:80/msg/"},
          {"", "http://example.com//caf\xC3\xA9?q=\xC3\xA9", Kind::kRedirect,
           "http://example.com/caf%C3%A9?q=\xC3\xA9"},
          {"", "svn+ssh.1-x://h//msg", Kind::kRedirect, "svn+ssh.1-x://h/msg"},
      });
}

// These paths are already clean, so they reach the match and fail it. The query is split off
// before decoding, so "%3F" in "/msg%3Fx=1" is a byte of the path and starts no query. "/msg%00"
// decodes to five bytes, and the comparison counts the NUL instead of stopping at it.
TEST(RouteRequest, OtherPathIsNotFound) {
  expectRoutesForMethods(kSomeMethods, {
                                           {"", "/", Kind::kNotFound},
                                           {"", "/?x=1", Kind::kNotFound},
                                           {"", "/MSG", Kind::kNotFound},
                                           {"", "/Msg", Kind::kNotFound},
                                           {"", "/msgs", Kind::kNotFound},
                                           {"", "/msgs?x", Kind::kNotFound},
                                           {"", "/ms", Kind::kNotFound},
                                           {"", "/msg/x", Kind::kNotFound},
                                           {"", "/msg/x/", Kind::kNotFound},
                                           {"", "/api/msg", Kind::kNotFound},
                                           {"", "/msg#x", Kind::kNotFound},
                                           {"", "/msg%23x", Kind::kNotFound},
                                           {"", "/msg%3Fx=1", Kind::kNotFound},
                                           {"", "/msg%00", Kind::kNotFound},
                                           {"", "/msg.", Kind::kNotFound},
                                           {"", "/msg..", Kind::kNotFound},
                                           {"", "/...", Kind::kNotFound},
                                           {"", "/caf\xC3\xA9", Kind::kNotFound},
                                           {"", "/\x80\xFF", Kind::kNotFound},
                                           {"", "http://example.com/", Kind::kNotFound},
                                           {"", "http://example.com/other", Kind::kNotFound},
                                       });
}

TEST(RouteRequest, AsteriskTarget) {
  expectRoutes({
      {"OPTIONS", "*", Kind::kOptionsAsterisk},
      // Any other method takes "*" for a path, which cleans to "/*".
      {"GET", "*", Kind::kRedirect, "/%2A"},
      {"POST", "*", Kind::kRedirect, "/%2A"},
      {"HEAD", "*", Kind::kRedirect, "/%2A"},
      {"PRI", "*", Kind::kRedirect, "/%2A"},
      {"CONNECT", "*", Kind::kRedirect, "/%2A"},
      {"options", "*", Kind::kRedirect, "/%2A"},
      {"OPTIONS", "/*", Kind::kNotFound},
      {"OPTIONS", "**", Kind::kBadRequest},
      {"OPTIONS", "*?x", Kind::kBadRequest},
  });
}

TEST(RouteRequest, ConnectHostAndPort) {
  expectRoutes({
      {"CONNECT", "host:port", Kind::kRedirect, "//host:port/"},
      {"CONNECT", "example.com:443", Kind::kRedirect, "//example.com:443/"},
      {"CONNECT", "127.0.0.1:6969", Kind::kRedirect, "//127.0.0.1:6969/"},
      {"CONNECT", "[::1]:443", Kind::kRedirect, "//[::1]:443/"},
      {"CONNECT", "/msg", Kind::kMethodNotAllowed},
      {"CONNECT", "//msg", Kind::kRedirect, "/msg"},
      {"CONNECT", "http://example.com/msg", Kind::kMethodNotAllowed},
      {"CONNECT", "http:msg", Kind::kRedirect, "//http:msg/"},
      {"CONNECT", "example.com", Kind::kBadRequest},
      {"CONNECT", ":443", Kind::kBadRequest},
      {"CONNECT", "example.com:", Kind::kBadRequest},
      {"CONNECT", "example.com:443?x", Kind::kBadRequest},
      {"connect", "example.com:443", Kind::kBadRequest},  // only CONNECT takes this form
      {"GET", "example.com:443", Kind::kBadRequest},
      {"GET", "http:msg", Kind::kBadRequest},
  });
}

// Three checks lead to this answer: a control byte anywhere in the raw target, query included; a
// target of no known form; and a "%" in the path without two hex digits after it. "/msg%2" fails
// the last one because the text ends one digit short.
TEST(RouteRequest, UnparsableTargetIsBadRequest) {
  std::vector<RouteCase> cases;
  for (const char* target : {
           "",
           "msg",
           "msg/",
           "?x=1",
           "#x",
           "http:/msg",
           "://example.com/msg",
           "1http://example.com/msg",
           "ht tp://example.com/msg",
           // Bad percent-escapes in the path.
           "/ms%g7",
           "/%",
           "/%4",
           "/msg%",
           "/msg%2",
           "/%zz",
           "/%%41",
           "/ms%67%",
           "http://example.com/ms%g7",
           "http://example.com/%",
           // Control bytes anywhere in the target.
           "/msg\x01",
           "/m\tsg",
           "/msg\x7F",
           "/msg?\x7F",
           "/msg?a=\n",
           "/msg/?\r",
           "//msg?\x1F",
           "\x01/msg",
           "http://exa\x01mple.com/msg",
       }) {
    // CONNECT is among the methods to show that its host:port form takes in none of these: the
    // ones that start neither with "/" nor with a scheme and "://" hold a "/" or "?" or have no
    // ":".
    for (const char* method : {"POST", "GET", "OPTIONS", "CONNECT"}) {
      cases.push_back({method, target, Kind::kBadRequest});
    }
  }
  expectRoutes(cases);
}

// The search for control bytes runs before decoding. "/msg%0A" therefore passes it, decodes to
// "/msg" and a newline, and is simply another path.
TEST(RouteRequest, ControlByteDecodedFromEscapeIsAccepted) {
  // Only raw control bytes make the target unparsable; an escaped one is a
  // path byte like any other.
  expectRoutes({
      {"POST", "/msg%0A", Kind::kNotFound},
      {"POST", "/ms%67?x", Kind::kHandle},
  });
}

// The NUL is appended because a string built from a literal would end before it and test plain
// "/msg", which is handled. The second target also passes the prefix and "?" tests of the router's
// shortcut, so there only the control byte test keeps it from the handler.
TEST(RouteRequest, NulByteInTargetIsBadRequest) {
  std::string target = "/msg";
  target += '\0';
  expectRoutes({{"POST", target, Kind::kBadRequest}});
  std::string query = "/msg?a";
  query += '\0';
  expectRoutes({{"POST", query, Kind::kBadRequest}});
}

// The paths number 1 + 3 + 9 + ... + 2187 = 3280. Seven bytes are enough for cases such as
// "/a/../a", where ".." drops a segment between two others.
TEST(CleanPath, FollowsTheSixStepsOnEveryShortPath) {
  // Every path of up to 7 bytes over "/", "." and "a", with and without a
  // leading slash: both the clean form and the router's shortcut that
  // decides a path is already clean must agree with the literal steps.
  const char kAlphabet[] = {'/', '.', 'a'};
  std::vector<std::string> paths = {""};
  // Each round extends the paths of the previous length, those from begin to end, by one byte. The
  // end is taken before the loop because the vector grows inside it, and positions are used
  // instead of iterators because growing may move the elements.
  for (std::size_t begin = 0, length = 0; length < 7; ++length) {
    std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : kAlphabet) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  for (const std::string& path : paths) {
    std::string expected = test::cleanPathStepByStep(path);
    ASSERT_EQ(cleanPath(path), expected) << "path: " << shown(path);
    // As a request target, a path without a leading "/" would be refused before any cleaning, so
    // only cleanPath itself is checked on it.
    if (path.empty() || path[0] != '/') continue;
    Route route = routeRequest("GET", path);
    if (expected == path) {
      // No path over these three characters can be "/msg", so a clean one always ends as not
      // found.
      EXPECT_EQ(kindName(route.kind), std::string("404")) << "path: " << shown(path);
    } else {
      EXPECT_EQ(kindName(route.kind), std::string("301")) << "path: " << shown(path);
      // The Location can be compared with the plain clean path because "/", "." and "a" are all
      // kept unescaped and there is no query.
      EXPECT_EQ(route.location, expected) << "path: " << shown(path);
    }
  }
}

// The router does pass such paths on: "" comes from an absolute URL with nothing after the host
// and from CONNECT's host:port, and "*" from the asterisk target.
TEST(CleanPath, GivesASlashWhereThereIsNoPath) {
  EXPECT_EQ(cleanPath(""), "/");
  EXPECT_EQ(cleanPath("*"), "/*");
  EXPECT_EQ(cleanPath("a/b/"), "/a/b/");
  EXPECT_EQ(cleanPath(".."), "/");
}

// The raw target is searched, with no decoding, so "%3B" does not count as a semicolon. A ";" in
// the path or the host comes before the "?" and does not count either, while a second "?" is part
// of the query: "/msg?a?b;" has one.
TEST(QueryHasSemicolon, LooksOnlyAfterTheFirstQuestionMark) {
  struct Case {
    const char* target;
    bool has_semicolon;  // in the query
  };
  constexpr bool kSemicolon = true, kNoSemicolon = false;
  const Case kCases[] = {
      {"/msg?a=1;b=2", kSemicolon}, {"/msg?;", kSemicolon},           {"/msg?a?b;", kSemicolon},
      {"/msg;x?a=1", kNoSemicolon}, {"/msg;x", kNoSemicolon},         {"/msg?a=1&b=2", kNoSemicolon},
      {"/msg", kNoSemicolon},       {"/msg?", kNoSemicolon},          {"*", kNoSemicolon},
      {"http://h/?x;", kSemicolon}, {"http://h;x/msg", kNoSemicolon}, {"/msg?%3B", kNoSemicolon},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(queryHasSemicolon(c.target), c.has_semicolon) << "target: " << c.target;
  }
}

}  // namespace
