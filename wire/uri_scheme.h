#pragma once

// The scheme at the front of a URI, shared by the sender's URLs and the
// server's request targets.

#include <cstddef>
#include <string_view>

#include "wire/ascii.h"

// The length of a scheme ("ALPHA *( ALPHA / DIGIT / + / - / . )") followed by
// ":" at the start of `text`, without the ":"; 0 when it has none.
constexpr std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAsciiLetter(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}
