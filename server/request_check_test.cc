/*
 * Holds the judging of request heads to exact answers, at two levels. Table-driven suites call the
 * check functions directly with ready-split heads and parser error codes, so each rule is tested
 * apart from Beast; answerOf then runs raw bytes through Beast's parser, the version downgrade and
 * the same checks. Both levels reduce an optional refusal to a string through bytesOf, so a table
 * row names either the bytes of an answer or kServed. Answers that carry the current time are
 * matched by pattern instead. The last test tries all 256 byte values in a name, a value and a
 * target, because checkRequestHead relies on the parser having refused the bad ones.
 */
#include "server/request_check.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <gmock/gmock.h>

#include "test/support/expected.h"
#include "wire/ascii.h"

namespace {

namespace http = boost::beast::http;
namespace net = boost::asio;
using testing::MatchesRegex;

using test::k417Pattern;
using test::k431;
using test::k501;
using test::k505;
using test::kPlain400;

// Joins the 400 status to a detail text, so that a row expects the same detail the checks hand to
// badRequestWith.
std::string detailed400(const std::string& detail) { return test::detailedRefusal("400 Bad Request", detail); }

// The four details below repeat the texts in request_check.cc letter by letter; a change of
// wording there has to be made here too.
const std::string kMissingHost = detailed400("missing required Host header");
const std::string kMalformedHost = detailed400("malformed Host header");
const std::string kInvalidName = detailed400("invalid header name");
const std::string kInvalidValue = detailed400("invalid header value");

// Stands for an empty optional. Being no HTTP status line, it cannot be mistaken for the bytes of
// a refusal.
const std::string kServed = "(served)";

// An empty optional has two meanings, depending on its source: from checkRequestHead the head may
// be served, from refusalForParseError the client has gone and no answer is due. Both come out as
// kServed.
std::string bytesOf(const std::optional<Refusal>& refusal) {
  return refusal ? refusal->bytes : kServed;
}

// Checks the whole text of the refusals once, reaching some through the function that builds them
// and others through the check that chooses them.
TEST(RequestCheck, RefusalBytesAreExact) {
  EXPECT_EQ(badRequest().bytes, kPlain400);
  // An http::error converts to an error_code of Beast's own category, which the mapping requires
  // before it looks at the value.
  EXPECT_EQ(bytesOf(refusalForParseError(http::error::header_limit)), k431);
  EXPECT_EQ(headTooLarge().bytes, k431);
  EXPECT_EQ(bytesOf(checkRequestHead("GET", "/", 11, {})), kMissingHost);
  // 20 / 10 is 2, and a GET is no HTTP/2 preface, so the version is refused before the headers are
  // looked at.
  EXPECT_EQ(bytesOf(checkRequestHead("GET", "/", 20, {{"Host", "x"}})), k505);
  EXPECT_EQ(bytesOf(checkRequestHead("POST", "/msg", 11, {{"Host", "x"}, {"Transfer-Encoding", "gzip"}})),
            k501);
  // A fixed time, 784111777 seconds after the epoch, makes the Date predictable. checkRequestHead
  // passes the current time instead, so its 417 cannot be compared like this.
  EXPECT_EQ(expectationFailed(784111777).bytes,
            "HTTP/1.1 417 Expectation Failed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// One row for checkRequestHead. It owns its strings, so whatever the HeaderFields built from them
// refer to lives as long as the row.
struct HeadCase {
  const char* what;
  std::string method;
  std::string target;
  // Major times ten plus minor, as checkRequestHead takes it: 12 is HTTP/1.2, 9 is HTTP/0.9.
  unsigned version;
  // A list rather than a map: repeated names have to reach the check, which counts Host and
  // Transfer-Encoding lines.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string expected;  // kServed, or the refusal's bytes
};

// GoogleTest finds this by the argument's namespace and names the row by it in a failure;
// otherwise it would dump the bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.what; }

// Carries no state; it ties the rows to the test body. The instantiations below each add a group
// of rows to it.
class CheckRequestHead : public testing::TestWithParam<HeadCase> {};

// Compares complete bytes, so it suits only answers without a Date. Rows that expect a 417 go to
// CheckRequestHeadExpect.
TEST_P(CheckRequestHead, GivesTheAnswerOfTheHead) {
  const HeadCase& c = GetParam();
  std::vector<HeaderField> fields;
  for (const auto& [name, value] : c.fields) fields.emplace_back(name, value);
  EXPECT_EQ(bytesOf(checkRequestHead(c.method, c.target, c.version, fields)), c.expected);
}

using Fields = std::vector<std::pair<std::string, std::string>>;
// A Host that passes, so that in the rows using it something else decides the answer.
const Fields kHost = {{"Host", "localhost:6969"}};

// Integer division picks the major version: 19 / 10 is 1 and passes, 9 / 10 is 0 and 20 / 10 is 2,
// which do not. The preface is the one exception and must match in method, target and version,
// case included. The last row has neither a Host nor a valid name, yet gets 505, because the
// version is judged first.
INSTANTIATE_TEST_SUITE_P(
    Versions, CheckRequestHead,
    testing::Values(
        HeadCase{"1.1 with Host", "POST", "/msg", 11, kHost, kServed},
        HeadCase{"1.0 without Host", "GET", "/", 10, {}, kServed},
        HeadCase{"1.2 is still 1.x", "GET", "/", 12, kHost, kServed},
        HeadCase{"1.9", "GET", "/", 19, kHost, kServed},
        HeadCase{"0.9", "GET", "/", 9, kHost, k505},
        HeadCase{"2.0", "GET", "/", 20, kHost, k505},
        HeadCase{"3.0", "GET", "/", 30, kHost, k505},
        HeadCase{"2.0 preface, no Host", "PRI", "*", 20, {}, kServed},
        HeadCase{"PRI on a path is no preface", "PRI", "/", 20, kHost, k505},
        HeadCase{"pri in small letters", "pri", "*", 20, kHost, k505},
        HeadCase{"PRI * in 2.1", "PRI", "*", 21, kHost, k505},
        HeadCase{"version before headers", "GET", "/", 20, {{"Bad Name", "x"}}, k505}));

INSTANTIATE_TEST_SUITE_P(
    Hosts, CheckRequestHead,
    testing::Values(
        HeadCase{"1.1 without Host", "GET", "/msg", 11, {{"Accept", "*/*"}}, kMissingHost},
        HeadCase{"1.2 without Host", "GET", "/", 12, {}, kMissingHost},
        HeadCase{"CONNECT needs no Host", "CONNECT", "example.com:443", 11, {}, kServed},
        HeadCase{"host in small letters", "GET", "/", 11, {{"host", "a"}}, kServed},
        HeadCase{"two Host headers", "GET", "/", 11, {{"Host", "a"}, {"HOST", "a"}}, kPlain400},
        HeadCase{"two Host headers in 1.0", "GET", "/", 10, {{"Host", "a"}, {"Host", "b"}}, kPlain400},
        HeadCase{"empty Host", "GET", "/", 11, {{"Host", ""}}, kServed},
        HeadCase{"IPv4 and port", "GET", "/", 11, {{"Host", "127.0.0.1:6969"}}, kServed},
        HeadCase{"IPv6 and port", "GET", "/", 11, {{"Host", "[::1]:6969"}}, kServed},
        HeadCase{"IPv6 with zone", "GET", "/", 11, {{"Host", "[fe80::1%25eth0]"}}, kServed},
        HeadCase{"sub-delims", "GET", "/", 11, {{"Host", "a-b_c~d!$&'()*+,;=.e"}}, kServed},
        HeadCase{"UTF-8 name", "GET", "/", 11, {{"Host", "b\xc3\xbcro.example"}}, kServed},
        HeadCase{"blank inside", "GET", "/", 11, {{"Host", "a b"}}, kMalformedHost},
        HeadCase{"slash", "GET", "/", 11, {{"Host", "a/b"}}, kMalformedHost},
        HeadCase{"user info", "GET", "/", 11, {{"Host", "user@host"}}, kMalformedHost},
        HeadCase{"query", "GET", "/", 11, {{"Host", "host?x"}}, kMalformedHost},
        HeadCase{"fragment", "GET", "/", 11, {{"Host", "host#x"}}, kMalformedHost},
        HeadCase{"backslash", "GET", "/", 11, {{"Host", "a\\b"}}, kMalformedHost},
        HeadCase{"quote", "GET", "/", 11, {{"Host", "\"a\""}}, kMalformedHost},
        HeadCase{"malformed in 1.0 too", "GET", "/", 10, {{"Host", "a b"}}, kMalformedHost},
        HeadCase{"malformed CONNECT Host", "CONNECT", "a:1", 11, {{"Host", "a|b"}}, kMalformedHost}));

// The parser has refused a name, a value or a target with a byte it may not
// hold before the checks see the head (HeadThroughParser, below): what
// reaches them holds only bytes that pass.
INSTANTIATE_TEST_SUITE_P(
    HeaderCharacters, CheckRequestHead,
    testing::Values(
        HeadCase{"token characters in a name", "GET", "/", 11,
                 {{"Host", "a"}, {"X-!#$%&'*+-.^_`|~09az", "v"}}, kServed},
        HeadCase{"tab and bytes over 127 in a value", "GET", "/", 11,
                 {{"Host", "a"}, {"X", "a\tb \xff"}}, kServed},
        HeadCase{"bytes over 127 in the target", "GET", "/\xc3\xa4?q=\xff", 11, kHost, kServed}));

// The value is trimmed and compared as a whole with "chunked", not read as a list, so "gzip,
// chunked" and "chunked, chunked" fail alike. Two lines fail by their count even though each would
// pass alone. Below version 11 the field is skipped, and that row needs no Host either.
INSTANTIATE_TEST_SUITE_P(
    TransferEncodings, CheckRequestHead,
    testing::Values(
        HeadCase{"chunked", "POST", "/msg", 11, {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, kServed},
        HeadCase{"CHUNKED with blanks", "POST", "/msg", 11,
                 {{"Host", "a"}, {"transfer-encoding", " \tChunKed "}}, kServed},
        HeadCase{"gzip", "POST", "/msg", 11, {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, k501},
        HeadCase{"gzip, chunked", "POST", "/msg", 11,
                 {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}, k501},
        HeadCase{"chunked, chunked", "POST", "/msg", 11,
                 {{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}}, k501},
        HeadCase{"two chunked lines", "POST", "/msg", 11,
                 {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
                 k501},
        HeadCase{"empty", "POST", "/msg", 11, {{"Host", "a"}, {"Transfer-Encoding", ""}}, k501},
        HeadCase{"identity", "POST", "/msg", 11, {{"Host", "a"}, {"Transfer-Encoding", "identity"}}, k501},
        HeadCase{"gzip in 1.0 is not looked at", "POST", "/msg", 10, {{"Transfer-Encoding", "gzip"}},
                 kServed}));

// Apart from CheckRequestHead because a 417 carries the time at which the check ran, which no
// fixed string can equal.
class CheckRequestHeadExpect : public testing::TestWithParam<HeadCase> {};

TEST_P(CheckRequestHeadExpect, RefusesExpectationsOtherThanContinue) {
  const HeadCase& c = GetParam();
  std::vector<HeaderField> fields;
  for (const auto& [name, value] : c.fields) fields.emplace_back(name, value);
  std::string answer = bytesOf(checkRequestHead(c.method, c.target, c.version, fields));
  // In these rows an expectation other than kServed is only a mark: "417" is never compared with
  // the answer itself.
  if (c.expected == kServed)
    EXPECT_EQ(answer, kServed);
  else
    EXPECT_THAT(answer, MatchesRegex(k417Pattern));
}

// One Expect that is not "100-continue" is enough: a good line before or after it does not clear
// the finding. The comparison ignores case but covers the whole trimmed value, so an empty value
// and "100-continue, foo" are refused. Unlike Transfer-Encoding, the field counts in 1.0 too.
// Expect is judged last, so the rows must pass the Host rules first.
INSTANTIATE_TEST_SUITE_P(
    Expectations, CheckRequestHeadExpect,
    testing::Values(
        HeadCase{"100-continue", "POST", "/msg", 11, {{"Host", "a"}, {"Expect", "100-continue"}}, kServed},
        HeadCase{"100-Continue", "POST", "/msg", 11, {{"Host", "a"}, {"expect", "100-Continue"}}, kServed},
        HeadCase{"200-ok", "POST", "/msg", 11, {{"Host", "a"}, {"Expect", "200-ok"}}, "417"},
        HeadCase{"empty", "POST", "/msg", 11, {{"Host", "a"}, {"Expect", ""}}, "417"},
        HeadCase{"100-continue and more", "POST", "/msg", 11,
                 {{"Host", "a"}, {"Expect", "100-continue, foo"}}, "417"},
        HeadCase{"a second, other Expect", "POST", "/msg", 11,
                 {{"Host", "a"}, {"Expect", "100-continue"}, {"Expect", "x"}}, "417"},
        HeadCase{"in 1.0 too", "POST", "/msg", 10, {{"Expect", "x"}}, "417"}));

struct ParseErrorCase {
  const char* what;
  // An error_code rather than an http::error, so that a row can also hold Asio's errors, which
  // belong to other categories.
  boost::beast::error_code error;
  std::string expected;  // kServed stands for "no answer"
};

void PrintTo(const ParseErrorCase& c, std::ostream* out) { *out << c.what; }

class RefusalForParseError : public testing::TestWithParam<ParseErrorCase> {};

// Uses the overload without the unparsed bytes, which has the error code alone to go by.
TEST_P(RefusalForParseError, MapsTheParserError) {
  EXPECT_EQ(bytesOf(refusalForParseError(GetParam().error)), GetParam().expected);
}

// The Asio errors give no answer because their category is not Beast's; end_of_stream and
// partial_message are Beast's own and are let off by name. Errors the switch does not name become
// a plain 400. That includes bad_version, which only the overload with the unparsed bytes can turn
// into a 505.
INSTANTIATE_TEST_SUITE_P(
    Errors, RefusalForParseError,
    testing::Values(
        ParseErrorCase{"end_of_stream", http::error::end_of_stream, kServed},
        ParseErrorCase{"partial_message", http::error::partial_message, kServed},
        ParseErrorCase{"eof", net::error::eof, kServed},
        ParseErrorCase{"connection_reset", net::error::connection_reset, kServed},
        ParseErrorCase{"operation_aborted", net::error::operation_aborted, kServed},
        ParseErrorCase{"header_limit", http::error::header_limit, k431},
        ParseErrorCase{"bad_field", http::error::bad_field, kInvalidName},
        ParseErrorCase{"bad_value", http::error::bad_value, kInvalidValue},
        ParseErrorCase{"bad_transfer_encoding", http::error::bad_transfer_encoding, k501},
        ParseErrorCase{"bad_method", http::error::bad_method, kPlain400},
        ParseErrorCase{"bad_target", http::error::bad_target, kPlain400},
        ParseErrorCase{"bad_version", http::error::bad_version, kPlain400},
        ParseErrorCase{"bad_line_ending", http::error::bad_line_ending, kPlain400},
        ParseErrorCase{"bad_content_length", http::error::bad_content_length, kPlain400},
        ParseErrorCase{"multiple_content_length", http::error::multiple_content_length, kPlain400},
        ParseErrorCase{"bad_chunk", http::error::bad_chunk, kPlain400}));

// Checks both results of the call, the version it gives and the bytes it leaves behind, since it
// works in place.
TEST(DowngradeServedVersion, RewritesOnlyVersionsThatAreServed) {
  struct Case {
    std::string line;
    std::optional<unsigned> version;
    // The same as `line` wherever no version is given: a line that is not served must stay
    // untouched.
    std::string after;
  };
  // In "GET / HTTP/1.2" the version starts at offset 6, so the digits at 11 and 13 become '1'. A
  // line that ends right after its version counts as well-formed, but "1.23" and "1.2 " have
  // something other than CRLF there. "GET  HTTP/1.2" has an empty target. 1.1 gives nothing
  // because the parser takes it as it is.
  const Case cases[] = {
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", 12, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"GET / HTTP/1.9\r\n", 19, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.5", 15, "GET / HTTP/1.1"},  // the CRLF still on its way
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 20, "PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n"},
      {"GET / HTTP/2.0\r\n", std::nullopt, "GET / HTTP/2.0\r\n"},
      {"PRI / HTTP/2.0\r\n", std::nullopt, "PRI / HTTP/2.0\r\n"},
      {"GET / HTTP/0.9\r\n", std::nullopt, "GET / HTTP/0.9\r\n"},
      {"GET / HTTP/1.1\r\n", std::nullopt, "GET / HTTP/1.1\r\n"},
      {"GET / HTTP/1.23\r\n", std::nullopt, "GET / HTTP/1.23\r\n"},
      {"GET / HTTP/1.2 \r\n", std::nullopt, "GET / HTTP/1.2 \r\n"},
      {"GET / http/1.2\r\n", std::nullopt, "GET / http/1.2\r\n"},
      {"GET  HTTP/1.2\r\n", std::nullopt, "GET  HTTP/1.2\r\n"},
  };
  for (const Case& c : cases) {
    // A copy to be rewritten; the row keeps the original for the failure messages.
    std::string head = c.line;
    EXPECT_EQ(downgradeServedVersion(head), c.version) << c.line;
    EXPECT_EQ(head, c.after) << c.line;
  }
}

// What the server makes of a head: it is read by Beast's parser the way the
// server reads it (bytes consumed as the parser takes them), a version the
// parser refuses but that is served is downgraded and read again, and the
// parser's verdict goes through the checks. This pins down which of the
// conditions Beast refuses by itself and which it leaves to the checks.
std::string answerOf(std::string head) {
  // The version the client sent, once the head was rewritten to 1.1. Without it the preface would
  // be judged as an 11 without Host and refused, where as 20 it is served.
  std::optional<unsigned> real_version;
  // The second round is reached only after a downgrade, which happens at most once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A new parser for each round, since the one that failed has already stopped on the old
    // request line.
    http::request_parser<http::empty_body> parser;
    // Far more than any head in these tables, so header_limit never decides an answer here; its
    // 431 is checked through the error code alone.
    parser.header_limit(1048576 + 4096);
    // The loop eats this copy. `head` stays whole, because a second round has to start again from
    // its first byte.
    std::string buffer = head;
    boost::beast::error_code ec;
    while (!parser.is_header_done()) {
      size_t used = parser.put(net::buffer(buffer), ec);
      // Done before the error is looked at: on a failure the buffer then begins with the offending
      // line, which is what refusalForParseError expects.
      buffer.erase(0, used);
      // The whole head was handed over, so nothing more will come. Left to the code below,
      // need_more would turn into a plain 400 and hide a row whose head is cut short.
      if (ec == http::error::need_more) return "(incomplete)";
      if (ec) break;
    }
    if (ec == http::error::bad_version && attempt == 0) {
      // Rewrites `head` itself, which the next round copies. If it gives nothing, the error goes
      // on to refusalForParseError, which tells 505 from 400 by the request line still in the
      // buffer.
      real_version = downgradeServedVersion(head);
      if (real_version) continue;
    }
    if (ec) return bytesOf(refusalForParseError(ec, buffer));
    const auto& request = parser.get();
    std::vector<HeaderField> fields;
    // Names and values are views into the parser's storage, which lives until this round returns.
    for (const auto& field : request) fields.emplace_back(field.name_string(), field.value());
    // The version the client sent goes before the parser's, which after a downgrade is always 11.
    return bytesOf(checkRequestHead(request.method_string(), request.target(),
                                    real_version.value_or(request.version()), fields));
  }
  // The second round returns on every path, so this is not reached; the text would match no
  // expectation if it were.
  return "(unreachable)";
}

// One row for answerOf: raw bytes as they come from the socket. `head` is a std::string so that it
// can hold a NUL, which the row that has one builds with an explicit length.
struct WireCase {
  const char* what;
  std::string head;
  // kServed, the exact bytes of a refusal, or the mark "417" for an answer matched by pattern.
  std::string expected;
};

void PrintTo(const WireCase& c, std::ostream* out) { *out << c.what; }

class HeadThroughParser : public testing::TestWithParam<WireCase> {};

TEST_P(HeadThroughParser, GetsTheAnswerOfTheHead) {
  std::string answer = answerOf(GetParam().head);
  if (GetParam().expected == "417")
    EXPECT_THAT(answer, MatchesRegex(k417Pattern));
  else
    EXPECT_EQ(answer, GetParam().expected);
}

// The refused versions show the split in refusalForParseError: 0.9, 2.0 and 3.0 stand in
// well-formed lines and get 505, while "x.y", "1.10" and "http/1.1" do not parse as a version and
// get 400. "1.2 without Host" is downgraded for the parser but still judged as 12, so it needs a
// Host.
INSTANTIATE_TEST_SUITE_P(
    RequestLines, HeadThroughParser,
    testing::Values(
        WireCase{"plain 1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kServed},
        WireCase{"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", kServed},
        WireCase{"1.1 without Host", "GET /msg HTTP/1.1\r\n\r\n", kMissingHost},
        WireCase{"1.2 without Host", "GET / HTTP/1.2\r\n\r\n", kMissingHost},
        WireCase{"1.2 served", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", kServed},
        WireCase{"2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", k505},
        WireCase{"0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", k505},
        WireCase{"3.0 before its CRLF arrived", "GET / HTTP/3.0", k505},
        WireCase{"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", kServed},
        WireCase{"PRI on a path in 2.0", "PRI / HTTP/2.0\r\n\r\n", k505},
        WireCase{"garbled version", "GET / HTTP/x.y\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"two-digit minor", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"small letters", "GET / http/1.1\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"no version", "GET /\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"bare LF endings", "GET / HTTP/1.1\nHost: a\n\n", kPlain400},
        WireCase{"two blanks", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"no method", " / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"separator in method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"tab in target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"bytes over 127 in target", "GET /\xc3\xa4?\xff HTTP/1.1\r\nHost: a\r\n\r\n", kServed},
        WireCase{"CONNECT without Host", "CONNECT a:443 HTTP/1.1\r\n\r\n", kServed},
        WireCase{"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kServed}));

// A bad_field is told apart by the line it stopped at: "NoColon" has no colon and " Host: a"
// starts with a blank, so both get the plain 400, while "X Y: v" and ": v" get the detail about
// the name. For the CR in a value, the text before it is "X: a", whose name is a token, so the
// value is blamed. A bad name comes before a missing Host because the checks run only once the
// parser has taken the whole head.
INSTANTIATE_TEST_SUITE_P(
    HeaderLines, HeadThroughParser,
    testing::Values(
        WireCase{"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", kPlain400},
        WireCase{"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", kMalformedHost},
        WireCase{"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", kServed},
        WireCase{"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", kPlain400},
        WireCase{"folded first line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", kPlain400},
        WireCase{"blank in name", "GET / HTTP/1.1\r\nHost: a\r\nX Y: v\r\n\r\n", kInvalidName},
        WireCase{"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", kInvalidName},
        WireCase{"separator in name", "GET / HTTP/1.1\r\nHost: a\r\nX@Y: v\r\n\r\n", kInvalidName},
        WireCase{"byte 128 in name", "GET / HTTP/1.1\r\nHost: a\r\nX\x80: v\r\n\r\n", kInvalidName},
        WireCase{"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", kInvalidName},
        WireCase{"bad name before a missing Host", "GET / HTTP/1.1\r\nX Y: v\r\n\r\n", kInvalidName},
        WireCase{"NUL in value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 36),
                 kInvalidValue},
        WireCase{"bare LF in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\nb\r\n\r\n", kInvalidValue},
        WireCase{"CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", kInvalidValue},
        WireCase{"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", kInvalidValue},
        WireCase{"bytes over 127 in value", "GET / HTTP/1.1\r\nHost: a\r\nX: \xc3\xa4\r\n\r\n", kServed},
        WireCase{"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", kServed},
        WireCase{"bad Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
                 kPlain400},
        WireCase{"two Content-Lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n"
                 "Content-Length: 2\r\n\r\n", kPlain400},
        WireCase{"Expect 100-continue", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                 "Content-Length: 1\r\n\r\n", kServed},
        WireCase{"Expect other", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", "417"}));

// checkRequestHead never looks at Content-Length, so the refusals of a length together with
// chunked come from the parser. It stops at the second of the two lines, and the answer follows
// from which one that is: 501 for Transfer-Encoding, 400 for Content-Length.
INSTANTIATE_TEST_SUITE_P(
    TransferEncodings, HeadThroughParser,
    testing::Values(
        WireCase{"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", kServed},
        WireCase{"Chunked with blanks", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  Chunked \r\n\r\n",
                 kServed},
        WireCase{"gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", k501},
        WireCase{"gzip, chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                 k501},
        WireCase{"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n", k501},
        WireCase{"Content-Length before chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n", k501},
        WireCase{"Content-Length after chunked", "POST / HTTP/1.1\r\nHost: a\r\n"
                 "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", kPlain400}));

// Every byte in a header name, a header value and a target, read as the
// server reads a head: the parser refuses each byte that a name, a value or
// a target may not hold, with the answer the server gives for it, and
// nothing else. The checks after the parser rely on this and do not look at
// those bytes again.
TEST(HeadThroughParser, RefusesExactlyTheBytesANameAValueOrATargetMayNotHold) {
  // Written out again instead of shared with the table in request_check.cc, so that a slip there
  // is not repeated here.
  const std::string_view token_punctuation = "!#$%&'*+-.^_`|~";
  // An int, because an unsigned char would wrap to 0 after 255 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(testing::Message() << "byte " << byte);
    const bool token = isAsciiLetter(c) || isAsciiDigit(c) || token_punctuation.find(c) != std::string_view::npos;
    // A colon ends the name, and a line end ends the line: neither is a byte
    // of a name.
    if (c != ':' && c != '\r' && c != '\n') {
      // The byte stands between two letters: at the start of the line a blank would be read as a
      // folded line, not as part of a name.
      EXPECT_EQ(answerOf(std::string("GET / HTTP/1.1\r\nHost: a\r\nX") + c + "Y: v\r\n\r\n"),
                token ? kServed : kInvalidName);
    }
    // Between two letters again, so that a blank or tab is not trimmed away and a CR has no LF
    // after it.
    EXPECT_EQ(answerOf(std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a") + c + "b\r\n\r\n"),
              !isControlByte(c) || c == '\t' ? kServed : kInvalidValue);
    // A blank ends the target.
    if (c != ' ') {
      // Stricter than a value: a tab is refused here as well. Bytes of 128 and more pass, and a
      // refusal carries no detail.
      EXPECT_EQ(answerOf(std::string("GET /a") + c + "b HTTP/1.1\r\nHost: a\r\n\r\n"),
                isControlByte(c) ? kPlain400 : kServed);
    }
  }
}

}  // namespace
