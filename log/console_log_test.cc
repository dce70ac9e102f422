#include "log/console_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/console_capture.h"
#include "test/support/process.h"
#include "test/support/stamps.h"

namespace {

using testing::MatchesRegex;

// Every test of the log's lines logs into a string.
class LogCapture : public test::ConsoleCapture {};

struct FatalLineThrown {};
[[noreturn]] void throwFatal() { throw FatalLineThrown{}; }

TEST_F(LogCapture, TheLogEndsEveryLineAndKeepsTheTextsOwnNewlines) {
  struct Case {
    const char* name;
    void (*log)();
    std::string_view after_stamp;  // the exact bytes of the line after its stamp
  } const kCases[] = {
      {"plain", [] { logLine("plain"); }, "plain\n"},
      {"empty", [] { logLine(""); }, "\n"},
      // Outside bytes go out as they are: the text's own newlines stay,
      // without stamps after them, and the log's newline still follows.
      {"ends in a newline", [] { logLine("ends in newline\n"); }, "ends in newline\n\n"},
      {"newline inside", [] { logLine("two\nlines"); }, "two\nlines\n"},
      {"parts", [] { logLine({"a\n", "", "b"}); }, "a\nb\n"},
      {"then a blank line", [] { logLineThenBlankLine("reply"); }, "reply\n\n"},
      {"error", [] { logError("an error\n"); }, "an error\n\n"},
      {"fatal",
       [] {
         FatalHook previous = setFatalHook(throwFatal);
         EXPECT_THROW(logFatal("the end\n"), FatalLineThrown);
         setFatalHook(previous);
       },
       "the end\n\n"},
  };
  for (const Case& c : kCases) {
    clearCaptured();
    c.log();
    const std::string log = captured();
    ASSERT_TRUE(test::startsWithStamp(log)) << c.name << ": " << log;
    EXPECT_EQ(log.substr(test::kStampSize), c.after_stamp) << c.name;
  }
}

TEST_F(LogCapture, StampIsTwentyBytesOfLocalTime) {
  auto second = [] {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec);
  };
  long long before = second();
  logLine("x");
  long long after = second();
  EXPECT_THAT(captured(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} x\n"));
  // The stamp is the local time of a second the line was logged in, as the
  // process's time zone gives it.
  std::vector<std::string> stamps;
  for (long long at = before; at <= after; ++at) {
    char out[21];
    stamps.emplace_back(formatTimeStamp(at, out));
  }
  EXPECT_THAT(stamps, testing::Contains(captured().substr(0, 20)));
}

TEST(TimeStamp, FollowsTheLocalTimeZone) {
  // 2026-03-01 23:59:58 UTC, one second before a day boundary in UTC.
  const long long kInstant = 1772409598;
  struct Case {
    const char* tz;
    const char* stamp;
  } const kCases[] = {
      {"UTC", "2026/03/01 23:59:58 "},
      {"Asia/Tokyo", "2026/03/02 08:59:58 "},
      {"America/New_York", "2026/03/01 18:59:58 "},
      {"<+0530>-5:30", "2026/03/02 05:29:58 "},
  };
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  for (const Case& c : kCases) {
    setenv("TZ", c.tz, 1);
    tzset();
    char out[21];
    EXPECT_EQ(formatTimeStamp(kInstant, out), c.stamp) << c.tz;
  }
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST_F(LogCapture, BatchedLinesWaitForTheFlushAndKeepTheirOrder) {
  {
    LogBatch batch;
    logLine("first");
    logLine("second");
    EXPECT_EQ(captured(), "");
    flushLogBatch();
    EXPECT_THAT(capturedLines(), testing::ElementsAre("first", "second"));
    logLine("third");
  }  // the batch's end flushes what is left
  EXPECT_THAT(capturedLines(), testing::ElementsAre("first", "second", "third"));
  logLine("unbatched");
  EXPECT_THAT(capturedLines().back(), "unbatched");
}

TEST_F(LogCapture, LinesOfConcurrentThreadsNeverMix) {
  const int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::unique_ptr<LogBatch> batch;
      if (t % 2) batch = std::make_unique<LogBatch>();  // half of them gather lines
      std::string line(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        logLine(line);
        if (batch && i % 7 == 0) flushLogBatch();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines = capturedLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line, std::string(line.size(), line[0]));
    EXPECT_EQ(line.size(), 100u + static_cast<size_t>(line[0] - 'a'));
  }
}

// What the console cannot take at once stays gathered, in order, for the
// flush that waits: whoever must not wait for the console is told first. The
// console is a pipe, as when the output goes through another program.
TEST(LogBatchWithoutWaiting, LeavesWhatAFullConsoleCannotTakeForTheFlushInOrder) {
  const std::string kLong(6000, 'x');  // more than the pipe holds
  bool room, full, part;
  std::string first, stuffed, second, begun, rest;
  {
    test::StandardErrorOnPipe console;  // the console waits, as standard error does
    ASSERT_TRUE(console.ready());
    ::fcntl(console.console(), F_SETPIPE_SZ, 4096);
    // The same pipe opened anew: writes that do not wait, to fill it.
    int stuffing =
        ::open(("/proc/self/fd/" + std::to_string(console.console())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(stuffing, 0);
    LogBatch batch;
    batch.addLine({"first"});
    room = batch.flushWithoutWaiting();
    first = console.drain();
    test::fillPipe(stuffing);
    batch.addLine({"second"});
    batch.addLine({"third"});
    full = batch.flushWithoutWaiting();
    stuffed = console.drain();
    batch.flush();
    second = console.drain();
    batch.addLine({kLong});
    part = batch.flushWithoutWaiting();
    begun = console.drain();
    batch.flush();
    rest = console.drain();
    ::close(stuffing);
  }

  EXPECT_TRUE(room);
  EXPECT_THAT(first, MatchesRegex("[0-9/: ]{20}first\n"));
  EXPECT_FALSE(full);
  EXPECT_EQ(stuffed.find("second"), std::string::npos) << "nothing of the lines went out";
  EXPECT_THAT(second, MatchesRegex("[0-9/: ]{20}second\n[0-9/: ]{20}third\n"));
  EXPECT_FALSE(part);
  EXPECT_FALSE(begun.empty()) << "what the pipe had room for went out";
  EXPECT_EQ((begun + rest).substr(20), kLong + "\n");
}

TEST(FatalLine, EndsTheProcessWithStatusOneAfterTheGatheredLines) {
  EXPECT_EXIT(
      {
        LogBatch batch;
        logLine("gathered");
        logFatal("the end");
      },
      testing::ExitedWithCode(1), "gathered\n[0-9/: ]{20}the end\n");
}

}  // namespace

namespace {

TEST_F(LogCapture, FatalHookTakesOverTheExitOnlyWhileSet) {
  EXPECT_EQ(setFatalHook(throwFatal), nullptr);
  EXPECT_THROW(logFatal("caught"), FatalLineThrown);
  EXPECT_THAT(capturedLines(), testing::ElementsAre("caught"));
  EXPECT_EQ(setFatalHook(nullptr), throwFatal);
  EXPECT_EXIT(logFatal("the end"), testing::ExitedWithCode(1), "");
}

}  // namespace
