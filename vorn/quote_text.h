#pragma once

#include <string>

// The text in double quotes with backslash escapes, as error messages show a
// value: "a\"b", "tab\there", "\xff". A byte that begins no valid UTF-8
// sequence is \xNN; a character outside ASCII is shown as it is unless it is
// a control, format, separator other than the blank, private use or
// non-character, which are \uNNNN or \UNNNNNNNN.
std::string quoteText(const std::string& text);
