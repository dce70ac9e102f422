#include "wire/json.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "wire/ascii.h"
#include "wire/byte_words.h"
#include "wire/utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// How the writer treats each ASCII byte: 0 as itself, 'u' as \u00XX, any
// other value as a backslash and that letter. Bytes from 0x80 up are looked
// at as UTF-8.
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

// The length of the valid UTF-8 sequence that starts at `p` with a byte of at
// least 0x80, or 0 when that byte begins none: overlong forms, surrogates,
// code points past U+10FFFF and truncated sequences are all invalid.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const std::size_t available = static_cast<std::size_t>(end - p);
  const unsigned char lead = p[0];
  auto continuation = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < available && p[i] >= low && p[i] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) &&
                   continuation(3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Where the reader puts a decoded string: appended to a string, or, reading
// in place, over the input from where the string's own text began. Decoded
// text never outruns the input it comes from but for a byte that is not
// UTF-8, which becomes three: when such a one would overtake what is still
// to be read, the text so far moves to a string of its own and goes on there.
class TextOut {
 public:
  explicit TextOut(std::string* text) : text_(text) {}
  TextOut(unsigned char* start, const unsigned char* const* read)
      : start_(start), end_(start), read_(read), text_(&spill_) {}

  void append(const void* bytes, std::size_t count) {
    if (!start_ || spilled_) {
      text_->append(static_cast<const char*>(bytes), count);
      return;
    }
    if (end_ + count <= *read_) {
      if (end_ != bytes) std::memmove(end_, bytes, count);
      end_ += count;
      return;
    }
    spill_.assign(reinterpret_cast<const char*>(start_), static_cast<std::size_t>(end_ - start_));
    spilled_ = true;
    spill_.append(static_cast<const char*>(bytes), count);
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) { append(&c, 1); }
  void reserve(std::size_t more) {
    if (!start_) text_->reserve(text_->size() + more);
  }

  // Reading in place: where the text stands, unless it moved to a string.
  bool spilled() const { return spilled_; }
  std::string_view inPlace() const {
    return std::string_view(reinterpret_cast<const char*>(start_), static_cast<std::size_t>(end_ - start_));
  }
  std::string& spill() { return spill_; }

 private:
  unsigned char* start_ = nullptr;  // null: appending to *text_
  unsigned char* end_ = nullptr;
  const unsigned char* const* read_ = nullptr;  // the reader's position
  std::string spill_;
  bool spilled_ = false;
  std::string* text_;
};

// The first byte from `p` on that a JSON string cannot hold as it is: the
// quote, the backslash, a control byte or the start of a non-ASCII sequence.
const unsigned char* skipPlainStringBytes(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    const std::uint64_t word = load8(p);
    const std::uint64_t found =
        (word & kHighBits) | anyByteBelow(word, 0x20) | anyByteIs(word, '"') | anyByteIs(word, '\\');
    if (found) {
      // The lowest flag of all is the first byte that stops the run.
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(found) / 8;
      break;
    }
    p += 8;
  }
  while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

// The same for the writer, which also escapes "<", ">" and "&".
const unsigned char* skipPlainOutputBytes(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    const std::uint64_t word = load8(p);
    if ((word & kHighBits) | anyByteBelow(word, 0x20) | anyByteIs(word, '"') | anyByteIs(word, '\\') |
        anyByteIs(word, '<') | anyByteIs(word, '>') | anyByteIs(word, '&')) {
      break;
    }
    p += 8;
  }
  while (p != end && *p < 0x80 && kEscapes[*p] == 0) ++p;
  return p;
}

// Whether `key` equals `name` (lower-case ASCII) under simple Unicode case
// folding. Besides the ASCII capitals, only two characters fold into ASCII:
// U+017F LATIN SMALL LETTER LONG S to s and U+212A KELVIN SIGN to k. This is
// not equalsIgnoringAsciiCase on purpose: a key is text and is matched under
// Unicode folding, where those two characters count; HTTP's field names and
// keywords know only the ASCII capitals.
bool keyFoldsTo(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (char wanted : name) {
    if (k == key.size()) return false;
    const unsigned char c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      if (folded != wanted) return false;
      ++k;
    } else if (wanted == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (wanted == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

// A single pass over the input that checks the grammar and decodes the
// strings it is asked for. It keeps its own stack of open containers so that
// deep nesting costs memory in proportion, never native stack.
class Reader {
 public:
  explicit Reader(std::string_view json)
      : p_(reinterpret_cast<const unsigned char*>(json.data())), end_(p_ + json.size()) {}

  bool decodeObject(std::span<const JsonField> fields) { return decodeObject(fields, nullptr); }
  // The same, decoding each value over its own text in `json`, which is the
  // text this reader was made for; `json` gives its buffer to the longest.
  bool decodeObjectInPlace(std::span<const JsonField> fields, std::string& json) { return decodeObject(fields, &json); }

 private:
  void skipWhiteSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool consume(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool decodeObject(std::span<const JsonField> fields, std::string* in_place);
  bool readString(TextOut* out, std::string_view* verbatim = nullptr);
  void skipVerbatimBytes();
  bool readEscape(TextOut* out);
  bool readHex4(const unsigned char* at, std::uint32_t& value) const;
  bool skipNumber();
  bool skipLiteral(std::string_view word);
  bool skipValue(std::size_t depth);
  bool skipKeyAndColon();
  int selectField(std::string_view key, std::span<const JsonField> fields) const;

  const unsigned char* p_;
  const unsigned char* end_;
  std::string key_;    // the current member's key, decoded; reused
  std::string stack_;  // '{' or '[' for each container open inside a skipped value
};

// Moves p_ past a run of bytes that a string holds as they are: plain ASCII
// and valid UTF-8.
void Reader::skipVerbatimBytes() {
  for (;;) {
    p_ = skipPlainStringBytes(p_, end_);
    if (p_ == end_ || *p_ < 0x80) return;
    const std::size_t length = utf8SequenceLength(p_, end_);
    if (length == 0) return;
    p_ += length;
  }
}

// Reads the string that starts at the opening quote under p_. With `out`
// the decoded text is appended to it; without, the string is only checked.
// With `verbatim` too, a string that needs no decoding (the common case) is
// not copied: `verbatim` is set to its text in the input instead, and `out`
// is left alone. Raw control bytes and malformed escapes are syntax errors;
// bytes that are not UTF-8 become U+FFFD, one for each byte that begins no
// valid sequence.
bool Reader::readString(TextOut* out, std::string_view* verbatim) {
  ++p_;  // the opening quote
  const unsigned char* run = p_;
  skipVerbatimBytes();
  if (p_ != end_ && *p_ == '"') {  // nothing to decode
    if (verbatim)
      *verbatim = std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    else if (out)
      out->append(run, static_cast<std::size_t>(p_ - run));
    ++p_;
    return true;
  }
  if (out) {
    // Up to the next quote is a fair guess at the decoded size, and it grows
    // the buffer once rather than step by step.
    const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
    const auto* until = quote ? static_cast<const unsigned char*>(quote) : end_;
    out->reserve(static_cast<std::size_t>(until - run));
    out->append(run, static_cast<std::size_t>(p_ - run));
  }
  for (;;) {
    // A run of bytes that are copied as they are.
    run = p_;
    skipVerbatimBytes();
    if (out && p_ != run) out->append(run, static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!readEscape(out)) return false;
    } else if (c < 0x20) {
      return false;
    } else {  // a byte that begins no valid UTF-8 sequence
      ++p_;
      if (out) out->append(kReplacement);
    }
  }
}

bool Reader::readHex4(const unsigned char* at, std::uint32_t& value) const {
  if (end_ - at < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hexDigitValue(static_cast<char>(at[i]));
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Reads one escape at the backslash under p_. A high surrogate joins the low
// surrogate escape that follows it at once; any other surrogate stands for
// no character and becomes U+FFFD, and what follows it is read afresh.
bool Reader::readEscape(TextOut* out) {
  ++p_;  // the backslash
  if (p_ == end_) return false;
  const unsigned char c = *p_++;
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint32_t cp;
      if (!readHex4(p_, cp)) return false;
      p_ += 4;
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        std::uint32_t low;
        if (cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' &&
            readHex4(p_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          p_ += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else {
          cp = 0xFFFD;
        }
      }
      if (out) appendUtf8(*out, cp);
      return true;
    }
    default:
      return false;
  }
  if (out) out->push_back(plain);
  return true;
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool Reader::skipNumber() {
  auto digits = [this] {
    const unsigned char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  };
  consume('-');
  if (consume('0')) {
    // no further integer digits may follow a leading zero
  } else if (!digits()) {
    return false;
  }
  if (consume('.') && !digits()) return false;
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (!consume('+')) consume('-');
    if (!digits()) return false;
  }
  return true;
}

bool Reader::skipLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

// In an object: the member's key (checked, not kept), white space and ":".
bool Reader::skipKeyAndColon() {
  skipWhiteSpace();
  if (p_ == end_ || *p_ != '"' || !readString(nullptr)) return false;
  skipWhiteSpace();
  return consume(':');
}

// Checks one value of any type that starts after optional white space at
// p_; `depth` is the number of containers already open around it.
bool Reader::skipValue(std::size_t depth) {
  stack_.clear();
  for (;;) {
    // Here a value is due.
    skipWhiteSpace();
    if (p_ == end_) return false;
    bool complete = true;  // false when a container was opened and is still empty of values
    switch (*p_) {
      case '{':
      case '[': {
        if (depth + stack_.size() >= kMaxJsonDepth) return false;
        const char open = static_cast<char>(*p_++);
        stack_.push_back(open);
        skipWhiteSpace();
        if (consume(open == '{' ? '}' : ']')) {
          stack_.pop_back();
        } else {
          if (open == '{' && !skipKeyAndColon()) return false;
          complete = false;
        }
        break;
      }
      case '"':
        if (!readString(nullptr)) return false;
        break;
      case 't':
        if (!skipLiteral("true")) return false;
        break;
      case 'f':
        if (!skipLiteral("false")) return false;
        break;
      case 'n':
        if (!skipLiteral("null")) return false;
        break;
      default:
        if (!skipNumber()) return false;
        break;
    }
    if (!complete) continue;
    // A value has ended: close what it ends, or go on to the next element.
    for (;;) {
      if (stack_.empty()) return true;
      skipWhiteSpace();
      const bool inObject = stack_.back() == '{';
      if (consume(',')) {
        if (inObject && !skipKeyAndColon()) return false;
        break;
      }
      if (!consume(inObject ? '}' : ']')) return false;
      stack_.pop_back();
    }
  }
}

int Reader::selectField(std::string_view key, std::span<const JsonField> fields) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key == fields[i].Key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (keyFoldsTo(key, fields[i].Key)) return static_cast<int>(i);
  }
  return -1;
}

// The strings are gathered first and stored only once the whole input has
// proved well-formed, so malformed input leaves the record untouched. Read in
// place, the input is overwritten all the same. A key or value that needs no
// decoding is looked at where it stands in the input, not copied.
bool Reader::decodeObject(std::span<const JsonField> fields, std::string* in_place) {
  assert(fields.size() <= kMaxJsonFields);
  std::array<std::string, kMaxJsonFields> values;
  // Where a value is not in `values`: its text in the input, as it came or,
  // read in place, decoded over itself.
  std::array<std::string_view, kMaxJsonFields> views;
  std::array<bool, kMaxJsonFields> given{};
  bool typeError = false;

  skipWhiteSpace();
  if (p_ == end_) return false;
  if (*p_ != '{') {
    skipValue(0);  // well-formed or not, a value that is not an object stores nothing
    return false;
  }
  ++p_;
  skipWhiteSpace();
  if (!consume('}')) {
    for (;;) {
      skipWhiteSpace();
      if (p_ == end_ || *p_ != '"') return false;
      key_.clear();
      TextOut key_out(&key_);
      std::string_view key;
      if (!readString(&key_out, &key)) return false;
      if (!key.data()) key = key_;
      skipWhiteSpace();
      if (!consume(':')) return false;
      skipWhiteSpace();
      const int field = selectField(key, fields);
      if (field >= 0 && p_ != end_ && *p_ == '"') {
        std::string& value = values[field];
        value.clear();
        std::string_view& view = views[field];
        view = {};
        if (in_place) {
          TextOut out(const_cast<unsigned char*>(p_ + 1), &p_);
          if (!readString(&out, &view)) return false;
          if (out.spilled())
            value = std::move(out.spill());
          else if (!view.data())
            view = out.inPlace();
        } else {
          TextOut out(&value);
          if (!readString(&out, &view)) return false;
        }
        given[field] = true;
      } else {
        if (field >= 0 && p_ != end_ && *p_ != 'n') typeError = true;
        if (!skipValue(1)) return false;
      }
      skipWhiteSpace();
      if (consume('}')) break;
      if (!consume(',')) return false;
    }
  }
  skipWhiteSpace();
  if (p_ != end_) return false;

  // Read in place, the longest value takes the input's buffer, after the
  // others are copied out of it.
  int taker = -1;
  for (std::size_t i = 0; in_place && i < fields.size(); ++i) {
    if (!given[i] || !views[i].data()) continue;
    if (taker < 0 || views[i].size() > views[taker].size()) taker = static_cast<int>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!given[i] || static_cast<int>(i) == taker) continue;
    if (views[i].data())
      fields[i].Value->assign(views[i]);
    else
      *fields[i].Value = std::move(values[i]);
  }
  if (taker >= 0) {
    std::string_view text = views[taker];
    std::size_t offset = static_cast<std::size_t>(text.data() - in_place->data());
    std::string& target = *fields[taker].Value;
    target = std::move(*in_place);
    target.erase(0, offset);
    target.resize(text.size());
  }
  return !typeError;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p != end) {
    // A run of bytes that are written as they are: plain ASCII and valid
    // UTF-8 other than U+2028 and U+2029.
    const unsigned char* run = p;
    std::size_t length = 0;
    for (;;) {
      p = skipPlainOutputBytes(p, end);
      if (p == end || *p < 0x80) break;
      length = utf8SequenceLength(p, end);
      if (length == 0 || (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))) {
        break;
      }
      p += length;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      const char escape = kEscapes[c];
      out.push_back('\\');
      if (escape == 'u') {
        const char digits[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(digits, sizeof digits);
      } else {
        out.push_back(escape);
      }
      ++p;
    } else if (length != 0) {  // U+2028 or U+2029, which end a line in JavaScript
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += length;
    } else {
      out.append("\\ufffd");
      ++p;
    }
  }
  out.push_back('"');
}

bool decodeJsonObject(std::string_view json, std::span<const JsonField> fields) {
  return Reader(json).decodeObject(fields);
}

bool decodeJsonObjectInPlace(std::string& json, std::span<const JsonField> fields) {
  return Reader(json).decodeObjectInPlace(fields, json);
}
