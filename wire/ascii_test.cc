/*
 * Checks the byte classes, case folding and blank trimming of wire/ascii.h, and the scheme scan of
 * wire/uri_scheme.h. The tests run tables of inputs chosen at the edges of each rule, where a
 * wrong comparison would show, and compare the results with fixed values. They share no state, so
 * their order does not matter.
 */
#include "wire/ascii.h"

#include <gmock/gmock.h>

#include <utility>

#include "wire/uri_scheme.h"

namespace {

// The bytes next to each class's edges, and bytes of 128 or more, which a
// signed char holds as negative numbers.
TEST(AsciiBytes, ClassesEndWhereAsciiSaysAndHighBytesAreInNone) {
  // The defaults mean "in no class", so a row names just the classes its byte belongs to, and '/'
  // alone expects false four times and a hex value of -1.
  struct Case {
    char byte;
    bool control = false;
    bool blank = false;
    bool digit = false;
    bool letter = false;
    int hex = -1;
  };
  const Case kCases[] = {
      {.byte = '\0', .control = true},
      {.byte = '\t', .control = true, .blank = true},
      {.byte = '\n', .control = true},
      {.byte = '\x1F', .control = true},
      {.byte = ' ', .blank = true},
      {.byte = '/'},
      {.byte = '0', .digit = true, .hex = 0},
      {.byte = '9', .digit = true, .hex = 9},
      {.byte = ':'},
      {.byte = '@'},
      {.byte = 'A', .letter = true, .hex = 10},
      {.byte = 'F', .letter = true, .hex = 15},
      {.byte = 'G', .letter = true},
      {.byte = 'Z', .letter = true},
      {.byte = '['},
      {.byte = '`'},
      {.byte = 'a', .letter = true, .hex = 10},
      {.byte = 'f', .letter = true, .hex = 15},
      {.byte = 'g', .letter = true},
      {.byte = 'z', .letter = true},
      {.byte = '{'},
      {.byte = '~'},
      {.byte = '\x7F', .control = true},
      {.byte = '\x80'},
      {.byte = '\xB9'},
      {.byte = '\xC1'},
      {.byte = '\xFF'},
  };
  for (const Case& c : kCases) {
    // Failures print the byte as a number from 0 to 255; going through unsigned char keeps 0xFF
    // from showing as -1 where char is signed.
    const int code = static_cast<unsigned char>(c.byte);
    EXPECT_EQ(isControlByte(c.byte), c.control) << code;
    // The explicit length is needed: c.byte has no terminator after it, and '\0' must itself be
    // scanned.
    EXPECT_EQ(hasControlByte(std::string_view(&c.byte, 1)), c.control) << code;
    EXPECT_EQ(isBlank(c.byte), c.blank) << code;
    EXPECT_EQ(isAsciiDigit(c.byte), c.digit) << code;
    EXPECT_EQ(isAsciiLetter(c.byte), c.letter) << code;
    EXPECT_EQ(hexDigitValue(c.byte), c.hex) << code;
  }
}

// Only A-Z fold: the neighbours of the capitals and of the small letters, and
// the Latin-1 capitals (0xC0 would be 0xE0 if it folded), do not.
TEST(AsciiBytes, CaseFoldsOnlyTheAsciiCapitals) {
  using Pair = std::pair<std::string_view, std::string_view>;
  const Pair kEqual[] = {
      {"Transfer-Encoding", "transfer-encoding"},
      {"CHUNKED", "chunked"},
      {"", ""},
  };
  // Apart from the first, these pairs differ by 0x20 in one byte, just as 'A' and 'a' do ('@' is
  // 0x40, '`' is 0x60), so a fold that sets that bit without a range check would wrongly match
  // them.
  const Pair kUnequal[] = {
      {"chunked", "chunke"}, {"@", "`"}, {"[", "{"}, {"\xC0", "\xE0"}, {"caf\xC3\x89", "caf\xC3\xA9"},
  };
  for (const auto& [a, b] : kEqual) {
    EXPECT_TRUE(equalsIgnoringAsciiCase(a, b)) << a << " / " << b;
    // Both orders are tried because the comparison must be symmetric.
    EXPECT_TRUE(equalsIgnoringAsciiCase(b, a)) << b << " / " << a;
  }
  for (const auto& [a, b] : kUnequal) {
    EXPECT_FALSE(equalsIgnoringAsciiCase(a, b)) << a << " / " << b;
    EXPECT_FALSE(equalsIgnoringAsciiCase(b, a)) << b << " / " << a;
  }
  EXPECT_EQ(asciiLowerCase("Example.COM:80 @[`{\xC0\xC3\x89"), "example.com:80 @[`{\xC0\xC3\x89");
}

TEST(AsciiBytes, TrimsOnlySpacesAndTabs) {
  EXPECT_EQ(trimBlanks(" \t 100-continue\t "), "100-continue");
  EXPECT_EQ(trimBlanks("a b"), "a b");
  // With nothing but blanks, the front loop empties the view, and the back loop must then stop
  // before it reads a last byte.
  EXPECT_EQ(trimBlanks(" \t "), "");
  EXPECT_EQ(trimBlanks("\r\nchunked\r\n"), "\r\nchunked\r\n");
  EXPECT_EQ(trimBlanks("\vx\f"), "\vx\f");
}

TEST(UriScheme, IsALetterThenLettersDigitsAndPlusMinusDot) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  // The length counts the bytes before the ":", so "a+b-c.9:rest" gives 7. Zero covers both a
  // missing ":" and a byte that is not allowed before it. "host:6969" gives 4, so a result above
  // zero does not show that the text is a full URL.
  const Case kCases[] = {
      {"http://host/", 4},
      {"HTTPS:", 5},
      {"a+b-c.9:rest", 7},
      {"mailto:x", 6},
      {"h:", 1},
      {"", 0},
      {":", 0},
      {"1http://host/", 0},    // a scheme starts with a letter
      {"+a:", 0},
      {"http", 0},             // no ":"
      {"ht tp://host/", 0},
      {"ht_tp://host/", 0},
      {"/msg", 0},
      {"caf\xC3\xA9://x", 0},  // letters are ASCII letters
      {"host:6969", 4},        // what comes after the ":" plays no part
  };
  for (const Case& c : kCases) EXPECT_EQ(schemeLength(c.text), c.length) << c.text;
}

}  // namespace
