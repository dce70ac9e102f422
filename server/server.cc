#include "server/server.h"

#include "log/console_log.h"

void initMessageServer() {
  logLine("Starting message server on port: 6969\n");
  logLine("Waiting for incoming messages...\n");
  logFatal("listen tcp :6969: not built yet");
}
