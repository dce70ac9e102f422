#include "server/responses.h"

#include <ctime>

#include "server/handler.h"
#include "server/request_check.h"

namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

}  // namespace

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
  if (!contentType.empty()) out.append("Content-Type: ").append(contentType).append("\r\n");
  if (nosniff) out.append("X-Content-Type-Options: nosniff\r\n");
  out.append("Date: ").append(date).append("\r\n");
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
    response = buildResponse(Route{Route::Kind::kHandle, {}}, httpDate(now), false, ConnectionHeader::kNone);
    built_at = now;
  }
  return response;
}
