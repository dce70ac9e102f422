#include "log/console_log.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <ostream>
#include <string>

namespace {

std::mutex log_mutex;
std::ostream* redirected = nullptr;  // guarded by log_mutex
std::atomic<FatalHook> fatal_hook{nullptr};

// The lines of this thread's LogBatch, while one lives. A thread-local, for
// the lines of code that has no batch in hand: on an event loop's thread, the
// accepting, a handler's failure that the loop catches, a reply that fails
// at the end of a pass. Gathered with the pass's own, they keep their order.
thread_local std::string* batch = nullptr;

void writeToStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible to do about a broken stderr
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void emit(std::string_view bytes) {
  std::lock_guard lock(log_mutex);
  if (redirected) {
    redirected->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    redirected->flush();
    return;
  }
  writeToStandardError(bytes);
}

// Local time is worked out once a second per thread: the conversion takes the
// C library's time zone lock.
void appendTimeStamp(std::string& out) {
  thread_local long long cached_second = -1;
  thread_local char cached[21];
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != cached_second) {
    formatTimeStamp(now.tv_sec, cached);
    cached_second = now.tv_sec;
  }
  out.append(cached, 20);
}

void appendLine(std::string& out, std::initializer_list<std::string_view> parts, bool then_blank_line = false) {
  appendTimeStamp(out);
  for (std::string_view part : parts) out.append(part);
  out.push_back('\n');
  if (then_blank_line) out.push_back('\n');
}

void appendLine(std::string& out, std::string_view text) { appendLine(out, {text}); }

void putLine(std::initializer_list<std::string_view> parts, bool then_blank_line = false) {
  if (batch) {
    appendLine(*batch, parts, then_blank_line);
    return;
  }
  std::string line;
  appendLine(line, parts, then_blank_line);
  emit(line);
}

}  // namespace

std::string_view formatTimeStamp(long long seconds, char (&out)[21]) {
  time_t t = static_cast<time_t>(seconds);
  tm local;
  localtime_r(&t, &local);
  auto put = [&](int at, int width, int value) {
    for (int i = at + width - 1; i >= at; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, local.tm_year + 1900);
  out[4] = '/';
  put(5, 2, local.tm_mon + 1);
  out[7] = '/';
  put(8, 2, local.tm_mday);
  out[10] = ' ';
  put(11, 2, local.tm_hour);
  out[13] = ':';
  put(14, 2, local.tm_min);
  out[16] = ':';
  put(17, 2, local.tm_sec);
  out[19] = ' ';
  out[20] = '\0';
  return std::string_view(out, 20);
}

void logLine(std::initializer_list<std::string_view> parts) { putLine(parts); }

void logLine(std::string_view text) { putLine({text}); }

void logLineThenBlankLine(std::string_view text) { putLine({text}, true); }

void logError(std::string_view text) { logLine(text); }

void logFatal(std::string_view text) {
  std::string line;
  if (batch) line.swap(*batch);
  appendLine(line, text);
  emit(line);
  if (FatalHook hook = fatal_hook.load()) hook();
  ::_exit(1);
}

LogBatch::LogBatch() { batch = &lines_; }

LogBatch::~LogBatch() {
  flush();
  if (batch == &lines_) batch = nullptr;
}

void LogBatch::addLine(std::initializer_list<std::string_view> parts) { appendLine(lines_, parts); }

void LogBatch::flush() {
  if (lines_.empty()) return;
  emit(lines_);
  lines_.clear();
}

void writeFormattedLines(std::string_view lines) {
  if (!lines.empty()) emit(lines);
}

namespace {

// How standard error is written without a wait, found by the first try: by
// asking the system not to wait (a pipe, a socket such as the journal's), as
// it comes (a file, whose writes wait for no reader, or the null device
// where a kernel cannot be asked), or not at all (a terminal, a named pipe:
// the system cannot say for them).
enum class ConsoleWrites { kUntried, kAskingNotToWait, kToAFile, kNotAtAll };
std::atomic<ConsoleWrites> console_writes{ConsoleWrites::kUntried};

}  // namespace

bool LogBatch::flushWithoutWaiting() {
  if (lines_.empty()) return true;
  if (console_writes.load(std::memory_order_relaxed) == ConsoleWrites::kNotAtAll) return false;
  std::unique_lock lock(log_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (redirected) {
    redirected->write(lines_.data(), static_cast<std::streamsize>(lines_.size()));
    redirected->flush();
    lines_.clear();
    return true;
  }
  std::size_t written = 0;
  while (written < lines_.size() && console_writes.load(std::memory_order_relaxed) != ConsoleWrites::kToAFile) {
    iovec rest{lines_.data() + written, lines_.size() - written};
    ssize_t n = ::pwritev2(STDERR_FILENO, &rest, 1, -1, RWF_NOWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      console_writes.store(ConsoleWrites::kAskingNotToWait, std::memory_order_relaxed);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0 && errno == EOPNOTSUPP) {
      struct stat console;
      const bool file = ::fstat(STDERR_FILENO, &console) == 0 &&
                        (S_ISREG(console.st_mode) || (S_ISCHR(console.st_mode) && console.st_rdev == makedev(1, 3)));
      console_writes.store(file ? ConsoleWrites::kToAFile : ConsoleWrites::kNotAtAll, std::memory_order_relaxed);
      if (!file) break;
      continue;
    }
    // Nothing sensible to do about a broken stderr, as in flush.
    lines_.clear();
    return true;
  }
  if (written < lines_.size() && console_writes.load(std::memory_order_relaxed) == ConsoleWrites::kToAFile) {
    writeToStandardError(std::string_view(lines_).substr(written));
    written = lines_.size();
  }
  lines_.erase(0, written);
  return lines_.empty();
}

void consoleReplaced() { console_writes.store(ConsoleWrites::kUntried, std::memory_order_relaxed); }

void flushLogBatch() {
  if (!batch || batch->empty()) return;
  emit(*batch);
  batch->clear();
}

std::ostream* redirectLog(std::ostream* stream) {
  std::lock_guard lock(log_mutex);
  std::ostream* previous = redirected;
  redirected = stream;
  return previous;
}

FatalHook setFatalHook(FatalHook hook) { return fatal_hook.exchange(hook); }
