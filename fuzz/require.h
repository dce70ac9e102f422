#pragma once

#include <cstdlib>

// A fuzz target's check of what must hold: a failure aborts, and libFuzzer
// keeps the input that led to it.
inline void require(bool condition) {
  if (!condition) std::abort();
}
