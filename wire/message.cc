#include "wire/message.h"

#include <ostream>

// Placeholder until the JSON codec lands: enough for the other parts to link.
namespace {
std::string quote(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

std::string encodeJson(const MessageEvent& e) {
  return "{\"username\":" + quote(e.Username) + ",\"message\":" + quote(e.Message) + "}";
}
std::string encodeJson(const APIResponse& r) {
  return "{\"code\":" + quote(r.Code) + ",\"message\":" + quote(r.Message) + "}";
}
void encodeJson(std::ostream& out, const MessageEvent& e) { out << encodeJson(e) << '\n'; }
void encodeJson(std::ostream& out, const APIResponse& r) { out << encodeJson(r) << '\n'; }
bool decodeJson(std::string_view, MessageEvent&) { return false; }
bool decodeJson(std::string_view, APIResponse&) { return false; }
