#pragma once

// Pieces of the HTTP messages that tests write out by hand, requests to the
// server and replies to the sender, so that a test controls every byte.

#include <cstdio>
#include <string>

namespace test {

// The JSON body of a message, with both texts put in as they are: a test
// writes any escapes it wants into them itself ("two\\nlines").
inline std::string messageBody(const std::string& username, const std::string& message) {
  return "{\"username\":\"" + username + "\",\"message\":\"" + message + "\"}";
}

// One chunk of a chunked body: its size in hexadecimal, the data, each line
// ended by CRLF.
inline std::string chunk(const std::string& data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return size + std::string("\r\n") + data + "\r\n";
}

}  // namespace test
