/*
 * Compares quoteText's output with expected text, a row for each kind of character or malformed
 * sequence.
 */
#include "vorn/quote_text.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  // Most expected values are raw strings, so their backslashes stand as quoteText writes them. The
  // row with \0 passes its length, 4, because a plain literal would end at the first byte.
  // Malformed sequences expect one \xNN for each byte.
  struct Case {
    std::string text, quoted;
  } const kCases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},                  // not UTF-8
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate
      {"é日本", "\"é日本\""},
      {"\xc2\x80", R"("\u0080")"},            // a C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // an emoji is printable
  };
  for (const Case& c : kCases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.quoted;
}

}  // namespace
