#pragma once

// A test fixture that sends the console log to a string for the length of
// one test, and standard error on a pipe for the length of a scope.

#include <fcntl.h>
#include <unistd.h>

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

// For as long as one lives, standard error is the write end of a pipe
// (whose writes wait for the reader, as a console's do); `drain()` reads
// its other end without waiting. Standard error is back as it was, and the
// console log knows it, once it is gone: a failed assertion is best made
// after that.
class StandardErrorOnPipe {
 public:
  StandardErrorOnPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    reader_ = ends[0];
    console_ = ends[1];
    ::fcntl(reader_, F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    on_pipe_ = saved_ >= 0 && ::dup2(console_, STDERR_FILENO) == STDERR_FILENO;
    if (on_pipe_) consoleReplaced();
  }
  ~StandardErrorOnPipe() {
    if (on_pipe_) {
      ::dup2(saved_, STDERR_FILENO);
      consoleReplaced();
    }
    if (saved_ >= 0) ::close(saved_);
    for (int fd : {reader_, console_})
      if (fd >= 0) ::close(fd);
  }
  StandardErrorOnPipe(const StandardErrorOnPipe&) = delete;
  StandardErrorOnPipe& operator=(const StandardErrorOnPipe&) = delete;

  // Whether standard error is the pipe now.
  bool ready() const { return on_pipe_; }
  int console() const { return console_; }
  // Everything the pipe holds now.
  std::string drain() const {
    std::string bytes;
    char chunk[8192];
    for (ssize_t n; (n = ::read(reader_, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  int reader_ = -1;
  int console_ = -1;
  int saved_ = -1;
  bool on_pipe_ = false;
};

}  // namespace test
