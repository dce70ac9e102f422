#pragma once

// Judging a request head: what the server refuses before any routing, and
// the forms of a head that it serves though Beast's parser does not take
// them. The refusals themselves are in server/responses.h.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/error.hpp>

#include "server/request_head.h"
#include "server/responses.h"

// Checks a head that the HTTP parser accepted. `version` is 10 for HTTP/1.0,
// 11 for HTTP/1.1, 20 for HTTP/2.0 and so on. Gives the refusal for a head
// that must not be served, or nothing. The parser has refused a field name
// that is not a token, a value with a control byte other than a tab and a
// target with a control byte already, each with its answer: this does not
// look at those bytes again.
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
