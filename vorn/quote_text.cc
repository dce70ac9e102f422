/*
 * Turns any bytes into a quoted, escaped form. quoteText works from the front: decodeUtf8 measures
 * one character, or returns 0 and a single byte goes out as \xNN. A decoded character gets its
 * short escape if it has one; otherwise isPrintable chooses between its own bytes and a numeric
 * escape. Each turn removes at least one byte, so the loop ends.
 */
#include "vorn/quote_text.h"

#include <string_view>

namespace {

// Decodes one UTF-8 sequence at the start of `s`; returns its length, or 0
// when the first byte does not begin a valid, shortest-form sequence.
size_t decodeUtf8(std::string_view s, char32_t& rune) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unchecked, so `s` must not be empty; later bytes are bounds-checked by
  // cont.
  unsigned char c = b(0);
  if (c < 0x80) return rune = c, 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could begin only overlong forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (!cont(1)) return 0;
    rune = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    rune = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // The lead byte alone does not rule these out: E0 80 AF would decode to 0x2F, and ED A0 80 to
    // the surrogate 0xD800.
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    rune = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // A lead of 0xF4 can still go too far: F4 90 80 80 gives 0x110000.
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Characters outside ASCII that are shown escaped: controls, format
// characters, separators other than the blank, private use and
// non-characters. Everything else outside ASCII counts as printable.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range { char32_t first, last; };
  static const Range kHidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask ignores the plane and the lowest bit, so 0x1FFFF is caught like 0xFFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF
  for (const Range& range : kHidden)
    if (r >= range.first && r <= range.last) return false;
  return true;
}

}  // namespace

std::string quoteText(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t rune;
    size_t width = decodeUtf8(rest, rune);
    if (width == 0) {
      unsigned char c = static_cast<unsigned char>(rest[0]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Only one byte is dropped, so the bytes after it are decoded afresh.
      rest.remove_prefix(1);
      continue;
    }
    std::string_view bytes = rest.substr(0, width);
    rest.remove_prefix(width);
    // Each `continue` resumes the while loop, skipping the printable test below.
    switch (rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (isPrintable(rune)) {
      out += bytes;
    } else if (rune < 0x80) {
      out += "\\x";
      out += kHex[rune >> 4];
      out += kHex[rune & 15];
    } else {
      int digits = rune > 0xFFFF ? 8 : 4;
      out += digits == 8 ? "\\U" : "\\u";
      // Starts at the top digit: for U+E0001 shift runs from 28 down to 0 and gives 000e0001.
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 15];
    }
  }
  out += '"';
  return out;
}
