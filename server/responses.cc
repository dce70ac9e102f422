/*
 * Turns routing results and refused requests into the exact bytes to send, and decides whether the
 * connection outlives the answer. planAnswer yields the ConnectionHeader that buildResponse takes
 * along with a route and a date in httpDate's form. successResponse is the cached path over those
 * two for the common reply, and keeps its state per thread, so it needs no lock. Refusals bypass
 * buildResponse: apart from the 417, they are put together by plainRefusal.
 */
#include "server/responses.h"

#include "wire/message.h"

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The refusals of the 400 family are written raw: no Date, no length; the
// close of the connection ends the body.
Refusal plainRefusal(std::string_view status, std::string_view body) {
  std::string bytes = "HTTP/1.1 ";
  bytes += status;
  bytes += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  bytes += body;
  return {std::move(bytes)};
}

// "400 Bad Request: <detail>" on the status line and as the body.
Refusal detailedRefusal(std::string_view code_and_reason, std::string_view detail) {
  // The detail lands in the status line unescaped, so it must hold no CR or LF, which would end
  // that line early.
  std::string text = std::string(code_and_reason) + ": " + std::string(detail);
  return plainRefusal(text, text);
}

}  // namespace

std::string_view successReplyBody() {
  // Encoded once, on the first call; the static lives on, so the returned view does not expire and
  // threads can share it.
  static const std::string body =
      encodeJson(APIResponse{"success", "Message has been received successfully!"}) + "\n";
  return body;
}

std::string buildResponse(const Route& route, std::string_view date, bool headRequest,
                          ConnectionHeader connection) {
  std::string_view status;
  std::string_view contentType;
  std::string_view body;
  bool nosniff = false;
  switch (route.kind) {
    case Route::Kind::kHandle:
      status = "200 OK";
      body = successReplyBody();
      // What a server sniffs from the first bytes of this JSON text.
      contentType = kTextPlain;
      break;
    case Route::Kind::kRedirect:
      status = "301 Moved Permanently";
      break;
    case Route::Kind::kNotFound:
      status = "404 Not Found";
      contentType = kTextPlain;
      nosniff = true;
      body = kNotFoundBody;
      break;
    case Route::Kind::kMethodNotAllowed:
      status = "405 Method Not Allowed";
      break;
    case Route::Kind::kOptionsAsterisk:
    case Route::Kind::kBadRequest:  // not an answer of the router; see the header
      status = "200 OK";
      break;
  }
  std::string out;
  out.reserve(160 + route.location.size() + body.size());
  out.append("HTTP/1.1 ").append(status).append("\r\n");
  if (route.kind == Route::Kind::kRedirect) out.append("Location: ").append(route.location).append("\r\n");
  // Routes that set no type have an empty body too, so a redirect goes out with Content-Length: 0
  // and no Content-Type.
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
  if (nosniff) out.append("X-Content-Type-Options: nosniff\r\n");
  out.append("Date: ").append(date).append("\r\n");
  // Counted from the body even for HEAD, which then announces the length a GET would get: 19 for
  // the 404 text.
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  if (connection == ConnectionHeader::kKeepAlive) out.append("Connection: keep-alive\r\n");
  if (connection == ConnectionHeader::kClose) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!headRequest) out.append(body);
  return out;
}

std::string_view successResponse() {
  thread_local std::time_t built_at = -1;
  thread_local std::string response;
  std::time_t now = std::time(nullptr);
  if (now != built_at) {
    // Rewritten where it stands: replies queued in this pass still view it,
    // and go out whole with one Date or the other.
    const std::string built =
        buildResponse(Route{Route::Kind::kHandle, {}}, httpDate(now), false, ConnectionHeader::kNone);
    // Copied, not moved: a move could swap in another buffer and leave queued views dangling. The
    // new text fits the old buffer because httpDate gives 29 characters for any four-digit year
    // and the rest is constant.
    response.assign(built.data(), built.size());
    built_at = now;
  }
  return response;
}

AnswerPlan planAnswer(const AnsweredRequest& request) {
  AnswerPlan plan;
  bool skip = !request.handled && !request.bodyRead;
  plan.keepOpen = request.keepAlive;
  // An unread body of exactly 262144 bytes is still skipped; one byte more closes the connection.
  // A body without an announced length passes this test, so its size can only be limited while it
  // is being skipped.
  if (skip && (request.waitsForContinue || (request.contentLength && *request.contentLength > kMaxSkippedBody)))
    plan.keepOpen = false;
  plan.skipBody = skip && plan.keepOpen;
  // A header is sent only where the outcome differs from the version's default: closing on 1.0 and
  // staying open on 1.1 both leave kNone.
  if (!plan.keepOpen && request.version >= 11) plan.connection = ConnectionHeader::kClose;
  if (plan.keepOpen && request.version < 11) plan.connection = ConnectionHeader::kKeepAlive;
  return plan;
}

Refusal badRequest() { return plainRefusal("400 Bad Request", "400 Bad Request"); }

Refusal badRequestWith(std::string_view detail) { return detailedRefusal("400 Bad Request", detail); }

// Here the reason appears only in the body; the status line stays the standard one.
Refusal unsupportedTransferEncoding() {
  return plainRefusal("501 Not Implemented", "Unsupported transfer encoding");
}

Refusal unsupportedVersion() {
  return detailedRefusal("505 HTTP Version Not Supported", "unsupported protocol version");
}

Refusal headTooLarge() {
  return plainRefusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
}

std::string httpDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Valid for 0 to 99: 7 gives "07". Starting from a std::string makes the + join characters
  // instead of adding their codes.
  auto twoDigits = [](int n) {
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
  };
  // tm_wday and tm_mon count from 0 and index the tables directly, while tm_year counts from 1900.
  // The fixed English names keep the result independent of the locale.
  return std::string(kDays[utc.tm_wday]) + ", " + twoDigits(utc.tm_mday) + " " +
         kMonths[utc.tm_mon] + " " + std::to_string(utc.tm_year + 1900) + " " +
         twoDigits(utc.tm_hour) + ":" + twoDigits(utc.tm_min) + ":" + twoDigits(utc.tm_sec) +
         " GMT";
}

// Content-Length: 0 lets the client see the end of the response without waiting for the close.
Refusal expectationFailed(std::time_t now) {
  return {"HTTP/1.1 417 Expectation Failed\r\nDate: " + httpDate(now) +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
}
