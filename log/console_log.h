#pragma once

#include <initializer_list>
#include <iosfwd>
#include <string>
#include <utility>
#include <string_view>

// The one console log of the process. Every line goes to standard error,
// prefixed with a 20-byte local time stamp "YYYY/MM/DD hh:mm:ss ", taken when
// the line is logged. Each line is written whole by one write under the
// logger's lock, so lines of concurrent tasks never mix; a failed write to
// standard error is ignored.
//
// Line ends: a logged text never carries its own line end, and the log always
// ends the line with one newline. The text's bytes go out as they are: a text
// may hold outside bytes (a name, a server's reply), and a newline in it, in
// the middle or at the end, is written as it is, without a stamp after it, and
// the log's own newline still follows. The one empty line without a stamp that
// the console means to show is logLineThenBlankLine's.

// Writes one log line.
void logLine(std::string_view text);
// The same for the text made of `parts` one after another, without building
// it first.
void logLine(std::initializer_list<std::string_view> parts);

// Writes one log line and then an empty line without a time stamp, both in
// the line's one write: the sender sets a server's reply that is not a
// success apart this way.
void logLineThenBlankLine(std::string_view text);

// Writes an error that the run goes on after: the same line as logLine.
void logError(std::string_view text);

// Writes one line and ends the process at once with exit status 1. Lines that
// this thread has gathered (LogBatch) go out first, in order.
[[noreturn]] void logFatal(std::string_view text);

// Console lines gathered in memory and written together, in one write under
// the logger's lock: an event loop gathers the lines of a pass and writes
// them at its end, so each line still goes out within the pass that logged
// it. While a LogBatch lives on a thread, logLine there gathers into it too,
// so that a line logged by code with no batch in hand keeps its place among
// the others; lines logged on threads without a batch go out at once.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();  // flushes what is left
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // Gathers the line logLine would write for `parts`.
  void addLine(std::initializer_list<std::string_view> parts);
  // Writes what has been gathered, if anything.
  void flush();
  // Writes what has been gathered if that needs no wait, neither for the
  // logger's lock nor for room on standard error (a console nobody reads, a
  // full pipe); true when nothing is left. What it could not write stays
  // gathered, in order, for flush. A file takes its lines as they come: its
  // writes wait for no reader. Where standard error cannot say whether a
  // write would wait (a terminal, a named pipe), it writes nothing and gives
  // false.
  bool flushWithoutWaiting();
  // Takes the lines gathered and not yet written out of the batch, for a
  // thread that must not wait for the console to hand them to one that may
  // (writeFormattedLines).
  std::string takeLines() { return std::exchange(lines_, {}); }

 private:
  std::string lines_;
};

// Writes lines as a LogBatch gathered them, in one write, as its flush would.
void writeFormattedLines(std::string_view lines);

// Writes the lines this thread has gathered, if any.
void flushLogBatch();

// For tests: standard error is another file now; how it is written without a
// wait is found anew.
void consoleReplaced();

// For tests: sends every line to `stream` instead of standard error (nullptr
// restores standard error). Returns the previous stream.
std::ostream* redirectLog(std::ostream* stream);

// For tests and fuzzing: while a hook is set, logFatal calls it after writing
// its line, instead of ending the process; a hook ends the run its own way,
// by throwing. If it returns, the process ends as usual. nullptr, the
// default, restores the plain exit. Returns the previous hook.
using FatalHook = void (*)();
FatalHook setFatalHook(FatalHook hook);

// The time stamp for `seconds` since the epoch in local time, as it starts a
// line: 20 bytes, the last a blank.
std::string_view formatTimeStamp(long long seconds, char (&out)[21]);
