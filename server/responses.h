#pragma once

#include <string>
#include <string_view>

#include "server/routing.h"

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
// The view is valid until the thread calls this again in a later second.
std::string_view successResponse();
