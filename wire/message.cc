/*
 * Turns two-string records into compact JSON objects and back. Both encoders share one builder,
 * and the stream forms write that same text with a newline added. Decoding only binds each key to
 * the record's own string and leaves parsing and storing to wire/json.h.
 */
#include "wire/message.h"

#include <ostream>

#include "wire/json.h"

namespace {

// Both records are two string members; the text is built in one buffer sized
// for the common case of values without escapes.
std::string encodeMembers(std::string_view firstKey, std::string_view first,
                          std::string_view secondKey, std::string_view second) {
  std::string out;
  // Thirteen of the 16 extra bytes are braces, quotes, colons and the comma: for "jorv" and "hi"
  // the text takes 34 bytes of 37 reserved. Escapes can outgrow this, which costs a reallocation
  // but not correctness.
  out.reserve(first.size() + second.size() + firstKey.size() + secondKey.size() + 16);
  // Keys go in without escaping, so a caller must pass names that need none.
  out.append("{\"").append(firstKey).append("\":");
  appendJsonString(out, first);
  out.append(",\"").append(secondKey).append("\":");
  appendJsonString(out, second);
  out.push_back('}');
  return out;
}

void writeLine(std::ostream& out, std::string text) {
  text.push_back('\n');
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

std::string encodeJson(const MessageEvent& event) {
  return encodeMembers("username", event.Username, "message", event.Message);
}

std::string encodeJson(const APIResponse& response) {
  return encodeMembers("code", response.Code, "message", response.Message);
}

void encodeJson(std::ostream& out, const MessageEvent& event) { writeLine(out, encodeJson(event)); }

void encodeJson(std::ostream& out, const APIResponse& response) {
  writeLine(out, encodeJson(response));
}

bool decodeJson(std::string_view json, MessageEvent& event) {
  // Keys are matched ignoring case only if given here in lower case.
  const JsonField fields[] = {{"username", &event.Username}, {"message", &event.Message}};
  return decodeJsonObject(json, fields);
}

bool decodeJsonInPlace(std::string& json, MessageEvent& event) {
  const JsonField fields[] = {{"username", &event.Username}, {"message", &event.Message}};
  return decodeJsonObjectInPlace(json, fields);
}

bool decodeJson(std::string_view json, APIResponse& response) {
  const JsonField fields[] = {{"code", &response.Code}, {"message", &response.Message}};
  return decodeJsonObject(json, fields);
}
