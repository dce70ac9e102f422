#pragma once

// The console log's time stamps taken off its lines, so that a test compares
// the texts exactly and still sees which lines were stamped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// The stamp is 20 bytes, "2026/03/01 23:59:58 ", and starts every line the
// log writes; a line that continues a text holding newlines has none.
inline constexpr std::size_t kStampSize = 20;

// Whether `line` starts with a stamp: digits and separators in its shape.
inline bool startsWithStamp(std::string_view line) {
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kStampSize) return false;
  for (std::size_t i = 0; i < kStampSize; ++i) {
    char c = line[i];
    if (kShape[i] == 'd' ? c < '0' || c > '9' : c != kShape[i]) return false;
  }
  return true;
}

// The log with every line's stamp taken off. A line that does not start with
// a stamp is kept as "(no stamp)" and its text, so that tests see exactly
// which lines were stamped.
inline std::string withoutStamps(std::string_view log) {
  std::string out;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    end = end == std::string_view::npos ? log.size() : end + 1;
    std::string_view line = log.substr(start, end - start);
    if (startsWithStamp(line))
      out += line.substr(kStampSize);
    else
      out.append("(no stamp)").append(line);
    start = end;
  }
  return out;
}

// The same as lines without their newlines: "(no stamp)" marks a line that
// has no stamp, and a last line without a newline is a line too.
inline std::vector<std::string> unstampedLines(std::string_view log) {
  std::vector<std::string> lines;
  std::string text = withoutStamps(log);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace test
