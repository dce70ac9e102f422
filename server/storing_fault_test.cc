// Storing through the real binary when something holds it back or tears a
// line: a file that takes nothing (a FIFO no one reads), a full disk that
// leaves a fragment whose file is then rotated away, and a console that does
// not take the error line of that fragment, or takes no line at all.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/storing_queue.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/http_pieces.h"
#include "test/support/pinned_server.h"
#include "test/support/proc.h"
#include "test/support/process.h"
#include "test/support/shown.h"
#include "test/support/small_file_system.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string& kReply = test::kSuccessReply;
using test::kTaskset;
using test::startPinnedServer;
using test::usableCpus;

using test::messageBody;

// Everything a non-blocking descriptor has to give now, added to `into`.
void readAvailable(int fd, std::string& into) {
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(n));
}

// Reads the non-blocking `fd` into `into` until it holds `text`.
bool readUntil(int fd, std::string& into, const std::string& text) {
  return test::eventually([&] {
    readAvailable(fd, into);
    return into.find(text) != std::string::npos;
  });
}

// While storing is held back (the file is a FIFO that no one reads, so the
// storing thread waits in its open), messages of 4 MiB used to be answered
// and kept in memory by the thousand. Now the replies wait once the texts
// waiting to be stored reach 64 MiB, and the server's memory stays near that
// bound. When the FIFO is read, every message is answered and stored.
TEST(HeldBackStoring, RepliesWaitOnceTheWaitingTextsReachTheByteBound) {
#if defined(__SANITIZE_THREAD__)
  // 400 MiB through an instrumented parser and decoder takes minutes; the
  // storing queue's byte bound is shown under this sanitizer by its own tests.
  GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
  if (::access(kTaskset.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << kTaskset;
  constexpr std::size_t kText = 4 << 20;
  constexpr std::size_t kBound = 64 << 20;  // the server's
  constexpr int kMessages = 100;             // 400 MiB
  test::ScratchDir dir;
  ASSERT_EQ(::mkfifo("held.messages.log", 0644), 0);
  // On one CPU the server has one event loop and one storing thread, so
  // while the storing thread is in its open, a thread of the server that
  // waits on a lock is the loop waiting for room.
  auto server = startPinnedServer(usableCpus(1));
  const pid_t pid = server->pid();
  [[maybe_unused]] long before = test::statusBytes(pid, "VmRSS:");

  std::atomic<int> answered = 0;
  std::thread client([&] {
    test::Connection connection;
    const std::string request = test::postMessage(messageBody("held", std::string(kText, 'h')));
    for (int i = 0; i < kMessages; ++i) {
      if (!connection.send(request) || test::parseResponse(connection.readResponse(120s)).body != kReply) return;
      ++answered;
    }
  });
  EXPECT_TRUE(test::eventually(
      [&] {
        return answered == kMessages ||
               (test::threadsInSystemCall(pid, SYS_openat) == 1 && test::threadsInSystemCall(pid, SYS_futex) == 1);
      },
      120s));
  const int answered_while_held = answered;

  // Read for the rest of the test, so that no open waits for a reader and
  // no read ends between two messages.
  int reader = ::open("held.messages.log", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::size_t stored = 0;
  const std::size_t kAll = kMessages * (kText + 1);
  auto deadline = std::chrono::steady_clock::now() + 150s;
  std::vector<char> buffer(1 << 20);
  while (stored < kAll && std::chrono::steady_clock::now() < deadline) {
    pollfd ready = {reader, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) continue;
    for (ssize_t n; (n = ::read(reader, buffer.data(), buffer.size())) > 0;) stored += static_cast<std::size_t>(n);
  }
  client.join();
  ::close(reader);
  EXPECT_EQ(stored, kAll);
  EXPECT_EQ(answered, kMessages);
  // Being stored, waiting within the bound, and the one whose reply waits.
  EXPECT_LE(answered_while_held, static_cast<int>(kBound / kText) + 1) << "answered while storing was held";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // a sanitizer's own memory hides the server's
  long peak = test::statusBytes(pid, "VmHWM:");
  EXPECT_LT(peak - before, static_cast<long>(kBound + 48 * 1048576)) << "peak growth " << (peak - before) / 1048576 << " MiB";
#endif
}

// The console is a pipe whose reader stalls, as a log reader may: the event
// loop whose receipt line cannot go out waits for it, but storing does not,
// and the message is stored while its reply waits behind the line.
TEST(ConsoleHeld, AFullPipeHoldsTheReplyButNotTheStoring) {
  test::ScratchDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto [reader, console] = ends;
  ASSERT_EQ(::fcntl(reader, F_SETFL, O_NONBLOCK), 0);
  ::fcntl(console, F_SETPIPE_SZ, 4096);  // quick to fill; a failure only makes it slower
  int stuffing = ::open(("/proc/self/fd/" + std::to_string(console)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stuffing, 0);
  pid_t server = test::spawnVorn({"--server"}, console);
  ASSERT_GT(server, 0);
  // Ended however the test ends, so that a failed assertion leaves no server
  // behind; killed, since a server stopping gracefully would write to a pipe
  // that may still be full.
  struct Ended {
    pid_t pid;
    ~Ended() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } ended{server};
  ::close(console);
  std::string said;
  ASSERT_TRUE(readUntil(reader, said, "Waiting for incoming messages...\n")) << said;
  ASSERT_TRUE(test::waitForPort());

  std::size_t stuffed = test::fillPipe(stuffing);
  test::Connection connection;
  ASSERT_TRUE(connection.send(test::postMessage(messageBody("ada", "held"))));
  EXPECT_TRUE(test::eventually([] { return test::readFile("ada.messages.log") == "held\n"; }, 20s))
      << "nothing stored while the console was held";

  std::string after;
  EXPECT_TRUE(test::eventually([&] {
    readAvailable(reader, after);
    return after.size() >= stuffed;
  }));
  EXPECT_EQ(test::parseResponse(connection.readResponse(20s)).body, kReply);
  EXPECT_TRUE(readUntil(reader, after, "Username: ada\n")) << after.substr(std::min(stuffed, after.size()));
  for (int fd : {reader, stuffing}) ::close(fd);
}

// A server in a small file system of its own, whose ada.messages.log ends in
// a fragment: the first part of a message of 20,000 bytes that a full disk
// cut off. Disk space is freed again by the test when it is ready.
class Fragment : public testing::Test {
 protected:
  // Mounts the file system and fills it; false when the test cannot run.
  bool prepare() {
    std::string reason = test::mountSmallFileSystem(dir_.path());
    if (!reason.empty()) {
      skipped_ = reason;
      return false;
    }
    unmount_.reset(new test::Unmount{dir_.path()});  // a temporary would unmount at once
    EXPECT_EQ(::chdir(dir_.path().c_str()), 0);  // into the new file system
    test::writeFile("ada.messages.log", "before\n");
    filler_ = test::fillFileSystem(4096);
    EXPECT_GE(filler_, 0);
    return filler_ >= 0;
  }

  // Waits until the fragment is in the file and gives the file's content.
  std::string waitForFragment() {
    std::string content;
    EXPECT_TRUE(test::eventually([&] {
      content = test::readFile("ada.messages.log");
      return content.size() > std::string("before\n").size();
    }));
    EXPECT_LT(content.size(), std::string("before\n").size() + kLongText.size()) << "the line was not cut off";
    return content;
  }

  void freeSpace() {
    ::close(filler_);
    EXPECT_EQ(::unlink("filler"), 0);
  }

  static inline const std::string kLongText = std::string(20000, 'x');
  std::string skipped_;
  test::ScratchDir dir_;
  std::unique_ptr<test::Unmount> unmount_;
  int filler_ = -1;
};

// The torn file used to be remembered by its name: once it was renamed or
// removed, the first line of the new file under that name began with a
// stray newline. The rotated file keeps its fragment as it is.
struct Rotation {
  const char* name;
  std::function<void()> rotate;
};

void PrintTo(const Rotation& rotation, std::ostream* out) { *out << rotation.name; }

class FragmentRotated : public Fragment, public testing::WithParamInterface<Rotation> {};

TEST_P(FragmentRotated, TheNewFileStartsWithTheNextLine) {
  if (!prepare()) GTEST_SKIP() << skipped_;
  auto server = test::startServer();
  ASSERT_EQ(test::parseResponse(test::exchange(test::postMessage(messageBody("ada", kLongText)), 20s)).body, kReply);
  ASSERT_TRUE(server->waitForErr("write ada.messages.log: No space left on device\n")) << server->err();
  std::string fragment = waitForFragment();

  GetParam().rotate();
  freeSpace();
  ASSERT_EQ(test::parseResponse(test::exchange(test::postMessage(messageBody("ada", "next")), 20s)).body, kReply);
  EXPECT_TRUE(test::eventually([] { return test::readFile("ada.messages.log") == "next\n"; }))
      << test::shownBytes(test::readFile("ada.messages.log"));
  if (test::fileExists("ada.messages.log.1")) {
    EXPECT_EQ(test::readFile("ada.messages.log.1"), fragment);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Away, FragmentRotated,
    testing::Values(Rotation{"Renamed", [] { ASSERT_EQ(::rename("ada.messages.log", "ada.messages.log.1"), 0); }},
                    Rotation{"Removed", [] { ASSERT_EQ(::unlink("ada.messages.log"), 0); }}),
    [](const testing::TestParamInfo<Rotation>& info) { return std::string(info.param.name); });

// The error of the write that left a fragment used to be logged before the
// file was marked as torn, so a message stored meanwhile joined the fragment.
// Here the console is a FIFO that the test stops reading, which holds the
// storing thread in that error line for as long as the test wants, while a
// second storing thread stores the next messages. A file's messages go to
// one ring of the storing pool by its name, and the held thread holds that
// ring, so the next messages are sent under a second name for the same
// file, a symbolic link, that goes to the other ring, which the other
// thread stores. (Event loops hand their messages over before they write their
// console lines, so the loops that the console holds have handed over what
// they read.) Pinned to three CPUs the server has two storing threads; on
// fewer it has one, which then stores the next messages only after the
// console is read again.
TEST_F(Fragment, AMessageStoredWhileTheFragmentsErrorIsLoggedStartsOnALineOfItsOwn) {
  if (::access(kTaskset.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << kTaskset;
  if (!prepare()) GTEST_SKIP() << skipped_;
  std::vector<int> cpus = usableCpus(3);
  const bool two_storing_threads = cpus.size() == 3;
  std::string other = "b";
  while (StoringQueue::ringFor(other, 2) == StoringQueue::ringFor("ada", 2)) other += "b";
  ASSERT_EQ(::symlink("ada.messages.log", (other + ".messages.log").c_str()), 0);
  ASSERT_EQ(::mkfifo("console", 0644), 0);
  int console = ::open("console", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(console, 0);
  ::fcntl(console, F_SETPIPE_SZ, 4096);  // quick to fill; a failure only makes it slower
  auto server = startPinnedServer(cpus, " 2>console");
  std::string said;
  ASSERT_TRUE(readUntil(console, said, "Waiting for incoming messages...\n")) << said;

  int stuffing = ::open("console", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stuffing, 0);
  std::size_t stuffed = test::fillPipe(stuffing);
  test::Connection first;
  ASSERT_TRUE(first.send(test::postMessage(messageBody("ada", kLongText))));
  std::string fragment = waitForFragment();
  // The write may still be going on: the fragment is whole once every
  // storing thread waits on a lock (the console's, held by a loop that the
  // full console holds, or its queue's) or in its own line on the full
  // console (when it came to the console before the loop), none in the
  // middle of a write to a file. Space freed before that would let the
  // write go on, leaving no fragment.
  auto waitsForLockOrConsole = [](test::BlockedCall call) {
    return call.number == SYS_futex || (call.number == SYS_write && call.first == STDERR_FILENO);
  };
  EXPECT_TRUE(test::eventually(
      [&] {
        return test::allNamedThreadsBlockedIn(server->pid(), StoringQueue::kStoringThreadName, waitsForLockOrConsole);
      },
      20s))
      << "a storing thread is still writing";
  fragment = test::readFile("ada.messages.log");
  EXPECT_LT(fragment.size(), std::string("before\n").size() + kLongText.size()) << "the line was not cut off";
  freeSpace();

  // On connections of their own, which go to every event loop in turn.
  std::vector<std::unique_ptr<test::Connection>> next;
  std::multiset<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    std::string text = "next " + std::to_string(i);
    sent.insert(text);
    next.push_back(std::make_unique<test::Connection>());
    ASSERT_TRUE(next.back()->send(test::postMessage(messageBody(other, text))));
  }
  // The loop of the first connection is held by the console; at least one
  // other has handed a message over.
  auto holdsOneSent = [&] {
    std::string content = test::readFile("ada.messages.log");
    for (const std::string& text : sent)
      if (content.find(text + "\n") != std::string::npos) return true;
    return false;
  };
  if (two_storing_threads) {
    EXPECT_TRUE(test::eventually(holdsOneSent, 20s)) << "nothing stored while the console was held";
  }

  // The console is read again: everything is answered and logged.
  ::close(stuffing);
  std::string after;
  EXPECT_TRUE(test::eventually([&] {
    readAvailable(console, after);
    return after.size() >= stuffed;
  }));
  EXPECT_EQ(test::parseResponse(first.readResponse(20s)).body, kReply);
  for (auto& connection : next) EXPECT_EQ(test::parseResponse(connection->readResponse(20s)).body, kReply);
  EXPECT_TRUE(test::eventually([&] { return test::linesAfterFragment("ada.messages.log", fragment) == sent; }))
      << test::shownBytes(test::readFile("ada.messages.log").substr(fragment.size()));
  EXPECT_TRUE(readUntil(console, after, "write ada.messages.log: No space left on device\n")) << after.substr(stuffed);
  said += after.substr(std::min(stuffed, after.size()));
  EXPECT_EQ(said.find("No space left"), said.rfind("No space left")) << said;
  ::close(console);
}

}  // namespace
