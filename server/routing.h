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

Route routeRequest(std::string_view method, std::string_view target);

// Whether the target's query holds a ";" (the server warns about it after
// dispatching the request).
bool queryHasSemicolon(std::string_view target);
