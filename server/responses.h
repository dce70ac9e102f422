#pragma once

// What the server's answers are made of, byte for byte: the answers to routed
// requests, the refusals the server gives by itself, and what an answer says
// about the connection after it.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "server/routing.h"

// The body of the server's one reply to a message: the success APIResponse as
// JSON followed by a newline, 71 bytes.
std::string_view successReplyBody();

// What a response says about the connection after it.
enum class ConnectionHeader {
  kNone,       // HTTP/1.1 keeps it open, HTTP/1.0 closes it: nothing to say
  kKeepAlive,  // an HTTP/1.0 client asked to keep it open
  kClose,      // the server closes it after this response
};

// The complete bytes of the answer to a request routed to `route` (any kind
// but kBadRequest, which is a refusal), with the Date header `date`. A HEAD
// request gets the same head and no body.
std::string buildResponse(const Route& route, std::string_view date, bool headRequest,
                          ConnectionHeader connection);

// The answer to a message on a connection that stays open (HTTP/1.1): the
// same bytes for a whole second, so each thread builds them once a second.
// The view stays valid on this thread: a call in a later second rewrites
// the bytes where they stand (they keep their length).
std::string_view successResponse();

// `now` in the form of the Date header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t now);

// A body that the answer does not need is skipped up to this size so that the
// connection stays usable; a longer one costs the connection instead.
inline constexpr std::uint64_t kMaxSkippedBody = 256 * 1024;

// A request, as far as its answer and the connection after it go.
struct AnsweredRequest {
  unsigned version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1, 12...
  bool keepAlive = true;        // what the version and the Connection header ask for
  bool handled = false;         // a message, whose body has been read whole
  bool bodyRead = true;         // no body is left to read
  bool waitsForContinue = false;  // the client sends its body only after "100 Continue"
  std::optional<std::uint64_t> contentLength;
};

// What the answer says about the connection, and what comes after it.
struct AnswerPlan {
  ConnectionHeader connection = ConnectionHeader::kNone;
  bool keepOpen = true;   // the next request is read
  bool skipBody = false;  // the body the answer did not need is read off first
};

// Decides the plan of an answer. A body the answer does not need: a client
// waiting for "100 Continue" never sends it, so the connection cannot be
// reused; otherwise it is skipped after the answer, unless it is announced
// as longer than kMaxSkippedBody.
AnswerPlan planAnswer(const AnsweredRequest& request);

// The answers the HTTP server gives by itself to requests it cannot accept,
// before any routing. Each is complete wire bytes; the connection is closed
// after it is written.
struct Refusal {
  std::string bytes;  // status line, headers and body, ready to write
};

// The plain "400 Bad Request" refusal.
Refusal badRequest();

// "400 Bad Request: <detail>", as for a missing or malformed Host or a bad
// header name or value.
Refusal badRequestWith(std::string_view detail);

// The 431 refusal of a head over the limit.
Refusal headTooLarge();

// The 501 refusal of a transfer encoding other than chunked.
Refusal unsupportedTransferEncoding();

// The 505 refusal of a protocol version the server does not serve.
Refusal unsupportedVersion();

// The 417 refusal for an Expect header other than 100-continue, dated `now`.
// Unlike the 400 family it is an ordinary response with an empty body, so it
// carries Date and Content-Length like every other response.
Refusal expectationFailed(std::time_t now);
