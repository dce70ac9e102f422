#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

// One message as it travels from sender to server.
struct MessageEvent {
  std::string Username;
  std::string Message;
};

// The server's answer to a message; Code "success" means it was accepted.
struct APIResponse {
  std::string Code;
  std::string Message;
};

// The record's compact JSON text, nothing after the closing brace:
// {"username":"jorv","message":"hi"}.
std::string encodeJson(const MessageEvent& event);
std::string encodeJson(const APIResponse& response);

// The same JSON text followed by one newline.
void encodeJson(std::ostream& out, const MessageEvent& event);
void encodeJson(std::ostream& out, const APIResponse& response);

// Fills the fields of `record` that the JSON object in `json` sets; keys
// match exactly or else ignoring letter case, and the last string for a key
// wins. Input that is not one well-formed JSON value stores nothing at all.
// Returns false when the input was not well-formed, was not an object, or a
// member had the wrong type; what was stored stays either way.
bool decodeJson(std::string_view json, MessageEvent& event);
// The same, decoding over `json`, whose buffer the message text takes (see
// decodeJsonObjectInPlace): for a body too large to have twice in memory.
bool decodeJsonInPlace(std::string& json, MessageEvent& event);
bool decodeJson(std::string_view json, APIResponse& response);
