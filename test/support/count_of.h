#pragma once

// Counting in the text a test collected: lines of a file, answers on a
// connection, lines of a console log.

#include <cstddef>
#include <string_view>

namespace test {

// How often `part` occurs in `text`, overlapping occurrences each counted.
inline std::size_t countOf(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace test
