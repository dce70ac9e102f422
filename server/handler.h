#pragma once

#include <string>

class LoopPass;

// Takes one POST on /msg whose body has been read whole: decodes it (a body
// that does not decode leaves the fields empty and goes on like any other),
// and leaves a copy of the message for storing and the receipt line to the
// end of the pass (server/event_loop.h). The answer is always status 200
// with successReplyBody() (server/responses.h), whether or not the message
// decodes or gets stored; the end of the pass waits only while the storing
// queue is full. A large body is decoded over itself and its buffer goes
// with the message, so that it is held once, not twice: `body` is then left
// empty.
void handleIncomingMessage(std::string& body, LoopPass& pass);
