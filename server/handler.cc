#include "server/handler.h"

#include <string>
#include <utility>

#include "log/console_log.h"
#include "server/storing_queue.h"
#include "wire/message.h"

namespace {

// A body at least this long is decoded over itself.
constexpr std::size_t kDecodeInPlaceFrom = 64 * 1024;

}  // namespace

void handleIncomingMessage(std::string& body, StoringQueue& storing) {
  MessageEvent messageEvent;
  // Whatever decoding leaves in the fields is used, empty fields included.
  if (body.size() >= kDecodeInPlaceFrom)
    decodeJsonInPlace(body, messageEvent);
  else
    decodeJson(body, messageEvent);
  std::string username = messageEvent.Username;  // most are short enough to need no allocation
  storing.store(std::move(messageEvent));
  logLine({"Received new message from client! Username: ", username});
}
