#pragma once

// Inputs as test failures print them.

#include <string>
#include <string_view>
#include <vector>

namespace test {

// The bytes of `text` in a form that survives a terminal: printable ASCII as
// it is, every other byte as \xNN.
inline std::string shownBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// An argument list, each argument in brackets: [--msg][a b].
inline std::string shownArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + shownBytes(arg) + "]";
  return out;
}

}  // namespace test
