#pragma once

#include <string>

#include "wire/port.h"

// The process-wide settings, filled during start-up (main, the command-line
// parser and, in send mode, readUsernameFile) and only read afterwards.
struct Options {
  std::string MessageServerEndpoint;  // "http://HOST:PORT": no path, no slash
  bool MessageServer = false;
  std::string MessageSender;
  std::string MessageContent;
};

extern Options options;

// The base URL of the built-in message server: "http://", the host, ":" and
// kMessageServerPort.
std::string serverEndpointFor(const std::string& host);
