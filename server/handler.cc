#include "server/handler.h"

#include <string>
#include <utility>

#include "server/event_loop.h"
#include "wire/message.h"

namespace {

// A body at least this long is decoded over itself.
constexpr std::size_t kDecodeInPlaceFrom = 64 * 1024;

}  // namespace

void handleIncomingMessage(std::string& body, LoopPass& pass) {
  MessageEvent messageEvent;
  // Whatever decoding leaves in the fields is used, empty fields included.
  if (body.size() >= kDecodeInPlaceFrom) {
    decodeJsonInPlace(body, messageEvent);
  } else {
    // Decoded into the emptied buffer of a text stored already, where there
    // is one: the text is then neither allocated here nor freed where it is
    // stored.
    messageEvent.Message = pass.spareText();
    decodeJson(body, messageEvent);
  }
  // Both wait for the end of the pass, where the message is handed over
  // before the line is written: the line can take the name before the
  // message takes it away.
  pass.logAtEndOfPass({"Received new message from client! Username: ", messageEvent.Username});
  pass.gatherForStoring(std::move(messageEvent));
}
