#include "sender/send.h"

#include "log/console_log.h"
#include "vorn/options.h"

void sendMessage() {
  logLine("Sending message as: " + options.MessageSender);
  logFatal("Error occured sending message to server! Error: not built yet\n");
}
