#pragma once

#include <string>

// The process-wide settings, filled during start-up (main, the command-line
// parser and, in send mode, readUsernameFile) and only read afterwards.
struct Options {
  std::string MessageServerEndpoint;  // "http://HOST:6969": no path, no slash
  bool MessageServer = false;
  std::string MessageSender;
  std::string MessageContent;
};

extern Options options;

// The port the message server listens on and the sender posts to.
inline constexpr int kMessageServerPort = 6969;

// The base URL of the built-in message server: "http://" + host + ":6969".
std::string serverEndpointFor(const std::string& host);
