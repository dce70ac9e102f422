#pragma once

#include <string>
#include <string_view>

// What the server does with one request, decided from its method and its raw
// request target alone (no socket, no headers), so that tests call it
// directly.
struct Route {
  enum class Kind {
    kHandle,            // a POST whose decoded path is /msg: the message handler
    kRedirect,          // 301 Moved Permanently with `location`, no body
    kNotFound,          // 404, "404 page not found\n"
    kMethodNotAllowed,  // 405, empty body, no Allow header
    kOptionsAsterisk,   // OPTIONS *: 200 with Content-Length 0, no router
    kBadRequest,        // the target cannot be parsed: the plain 400 refusal
  };
  Kind kind = Kind::kNotFound;
  std::string location;  // kRedirect only
};

// Decides the answer to `method` on the raw request `target` (origin form,
// absolute URL, "*", or host:port for CONNECT). Matching looks only at the
// method and the percent-decoded path; the query is carried into redirects
// as received.
Route routeRequest(std::string_view method, std::string_view target);

// Whether the target's query holds a ";" (the server warns about it after
// dispatching the request).
bool queryHasSemicolon(std::string_view target);

// The clean form of a decoded path: a leading "/", no runs of slashes, no
// "." or ".." segments (".." never climbs above "/"), and a trailing slash
// only where the path had one. A path that differs from its clean form is
// redirected to it.
std::string cleanPath(std::string_view path);
