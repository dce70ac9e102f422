#pragma once

#include <optional>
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

// The plain "400 Bad Request" refusal.
Refusal badRequest();
