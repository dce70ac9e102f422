#include "server/handler.h"

#include <string>
#include <utility>

#include "log/console_log.h"
#include "server/storing_queue.h"
#include "wire/message.h"

std::string_view successReplyBody() {
  static const std::string body =
      encodeJson(APIResponse{"success", "Message has been received successfully!"}) + "\n";
  return body;
}

void handleIncomingMessage(std::string_view body, StoringQueue& storing) {
  MessageEvent messageEvent;
  // Whatever decoding leaves in the fields is used, empty fields included.
  decodeJson(body, messageEvent);
  std::string receipt = "Received new message from client! Username: " + messageEvent.Username + "\n";
  storing.store(std::move(messageEvent));
  logLine(receipt);
}
