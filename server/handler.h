#pragma once

#include <string>
#include <string_view>

class StoringQueue;

// Takes one POST on /msg whose body has been read whole: decodes it (a body
// that does not decode leaves the fields empty and goes on like any other),
// hands a copy of the message to `storing`, and logs the receipt line. The
// answer is always status 200 with successReplyBody() (server/responses.h),
// whether or not the message decodes or gets stored; it waits only while
// `storing` is full. A large body is decoded over itself and its buffer goes
// with the message, so that it is held once, not twice: `body` is then left
// empty.
void handleIncomingMessage(std::string& body, StoringQueue& storing);
