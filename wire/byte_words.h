#pragma once

// Tests on eight bytes at a time, for scans that look at every byte of a
// request: whether any byte of a word is below `n` (n at most 0x80), or
// equals `c`. Exact, not approximate; and on a little-endian machine the
// lowest flagged byte of a result is the first byte that passes the test (a
// false flag can only follow a true one, from the borrow).

#include <cstdint>
#include <cstring>

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080u;

constexpr std::uint64_t anyByteBelow(std::uint64_t word, std::uint8_t n) {
  return (word - kOnes * n) & ~word & kHighBits;
}

constexpr std::uint64_t anyByteIs(std::uint64_t word, std::uint8_t c) { return anyByteBelow(word ^ (kOnes * c), 1); }

inline std::uint64_t load8(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
