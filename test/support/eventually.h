#pragma once

// Waiting in a test for what no event tells of, with a deadline.

#include <chrono>
#include <functional>
#include <thread>

namespace test {

using namespace std::chrono_literals;

// Polls `done` every few milliseconds until it holds or `timeout` has
// passed; gives whether it held, asking once more at the deadline. For what
// no event tells of, such as a file that another process writes or a count
// that another thread keeps.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

}  // namespace test
