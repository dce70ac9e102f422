#pragma once

// The JSON form of flat records whose members are all strings: a writer for
// one string value and a reader for one object. Both work on byte strings;
// neither allocates more than the text it produces.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Values nested deeper than this make the input malformed. The reader keeps
// its own stack, so the bound is about hostile input, not about recursion.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// Appends `text` to `out` as a JSON string between double quotes. Quote,
// backslash and the control bytes are escaped, and so are "<", ">", "&",
// U+2028 and U+2029, so the text can sit inside HTML or JavaScript; each byte
// that does not begin a valid UTF-8 sequence is written as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

// One member of a record as the reader sees it.
struct JsonField {
  std::string_view Key;  // the JSON key, in lower-case ASCII
  std::string* Value;    // where a string value for that key goes
};

// The most fields one call of decodeJsonObject can fill.
inline constexpr std::size_t kMaxJsonFields = 4;

// Reads `json`, which must be one well-formed JSON value with optional white
// space around it; otherwise nothing is stored. When the value is an object,
// each member whose key selects a field (exactly, or else ignoring letter
// case by simple Unicode case folding) and whose value is a string sets that
// field, in member order, so the last one wins; null leaves the field as it
// was, and any other value type leaves it too and is noted as an error.
// Returns true only for a well-formed object without such a type error.
bool decodeJsonObject(std::string_view json, std::span<const JsonField> fields);

// The same for a text the caller gives up: each string value is decoded over
// its own text, which the decoded text never outgrows but for bytes that are
// not UTF-8, and the field that gets the longest value takes the buffer of
// `json` itself. A large message so costs its size once, not twice. `json`
// is left overwritten or empty, whatever the outcome.
bool decodeJsonObjectInPlace(std::string& json, std::span<const JsonField> fields);
