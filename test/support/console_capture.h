#pragma once

// A test fixture that sends the console log to a string for the length of
// one test.

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/console_log.h"
#include "test/support/stamps.h"

namespace test {

// Every test of a suite derived from this one logs into `captured()`; the
// log goes back where it went before when the test ends. Read it only while
// no other thread can be logging.
class ConsoleCapture : public testing::Test {
 protected:
  void SetUp() override { previous_ = redirectLog(&captured_); }
  void TearDown() override { redirectLog(previous_); }

  // Everything logged so far, stamps and all.
  std::string captured() const { return captured_.str(); }
  // The lines logged so far without their stamps (see unstampedLines).
  std::vector<std::string> capturedLines() const { return unstampedLines(captured_.str()); }
  // Forgets what was logged so far.
  void clearCaptured() { captured_.str(""); }

 private:
  std::ostringstream captured_;
  std::ostream* previous_ = nullptr;
};

}  // namespace test
