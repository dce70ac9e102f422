#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/error.hpp>

// The answers the HTTP server gives by itself to requests it cannot accept,
// before any routing. Each is complete wire bytes; the connection is closed
// after it is written.
struct Refusal {
  std::string bytes;  // status line, headers and body, ready to write
};

// One header line of a request head, as the parser read it.
using HeaderField = std::pair<std::string_view, std::string_view>;

// Checks a head that the HTTP parser accepted. `version` is 10 for HTTP/1.0,
// 11 for HTTP/1.1, 20 for HTTP/2.0 and so on. Gives the refusal for a head
// that must not be served, or nothing.
std::optional<Refusal> checkRequestHead(std::string_view method, std::string_view target,
                                        unsigned version, const std::vector<HeaderField>& fields);

// The refusal for a head the parser itself rejected, or nothing when the
// error means the client went away (no answer is due then).
std::optional<Refusal> refusalForParseError(const boost::beast::error_code& error);

// The same, told more exactly from `unparsed`: the bytes the parser had not
// consumed when it failed. The parser consumes a head line by line, so they
// begin with the offending request line or header line. This tells a header
// line without a colon (plain 400) from a bad header name, and a garbled
// version (plain 400) from a well-formed one that is not 1.x (505). Call
// downgradeServedVersion first for bad_version.
std::optional<Refusal> refusalForParseError(const boost::beast::error_code& error,
                                            std::string_view unparsed);

// The parser takes only the versions 1.0 and 1.1, but HTTP/1.2 to HTTP/1.9
// are served too, and so is "PRI * HTTP/2.0". For such a request line at the
// start of `head` (which the parser refused with bad_version) this rewrites
// the version in place to "HTTP/1.1", so that a fresh parser takes the same
// bytes, and gives the version the client sent (12, 20, ...) to pass to
// checkRequestHead. For any other line it gives nothing and leaves `head` as
// it was.
std::optional<unsigned> downgradeServedVersion(std::span<char> head);

// The parser takes a Connection or Proxy-Connection value only as a list of
// tokens and refuses one such as "a b" with bad_value, where the server
// serves it. For such a header line at the start of `unparsed` (the bytes the
// parser had not consumed when it refused) this rewrites in place each byte of
// the value that cannot stand in a token list to ",", so that the same parser,
// handed the bytes again, takes the line as a list of the same words: "close
// x" reads as "close,x". Gives whether it rewrote anything; a line it leaves
// alone (another field, a value with a control byte, a folded value) is
// refused as before.
bool loosenConnectionField(std::span<char> unparsed);

// The plain "400 Bad Request" refusal.
Refusal badRequest();

// The 431 refusal of a head over the limit. Beast's own head limit counts only
// the bytes it has not consumed yet, so a head that it takes may still be a
// few hundred bytes too long: compare the head's size with the limit too.
Refusal headTooLarge();

// The 417 refusal for an Expect header other than 100-continue, dated `now`.
// Unlike the 400 family it is an ordinary response with an empty body, so it
// carries Date and Content-Length like every other response.
Refusal expectationFailed(std::time_t now);

// `now` in the form of the Date header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t now);
