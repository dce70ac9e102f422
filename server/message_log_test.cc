// Storing messages: the file each goes to, the bytes that land there, the
// lines logged when one cannot be stored, and the messages of one turn
// stored together as they would be one at a time.

#include "server/message_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/console_log.h"
#include "server/torn_files.h"
#include "test/support/console_capture.h"
#include "test/support/process.h"
#include "test/support/small_file_system.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Sends the console log to a string for the length of one test, in a fresh
// working directory.
class MessageLog : public test::ConsoleCapture {
 protected:
  test::ScratchDir dir_;
};

TEST_F(MessageLog, AppendsTheTextAndANewlineToTheSendersFile) {
  struct Case {
    std::string username;
    std::string message;
    std::string file;
    std::string stored;
  } const kCases[] = {
      {"ada", "hello", "ada.messages.log", "hello\n"},
      {"", "no name", ".messages.log", "no name\n"},
      {"ada", "", "ada.messages.log", "\n"},
      {"ada", "two\nlines", "ada.messages.log", "two\nlines\n"},
      {"ada", "ends in a newline\n", "ada.messages.log", "ends in a newline\n\n"},
      {"ada", std::string("nul\0inside", 10), "ada.messages.log", std::string("nul\0inside\n", 11)},
      {"j\xc3\xb6rv", "utf-8 name", "j\xc3\xb6rv.messages.log", "utf-8 name\n"},
      {"dots..", "x", "dots...messages.log", "x\n"},
  };
  for (const Case& c : kCases) {
    std::filesystem::remove(c.file);
    appendMessage({c.username, c.message});
    EXPECT_EQ(test::readFile(c.file), c.stored) << "username: " << c.username;
  }
  EXPECT_EQ(captured(), "");
}

TEST_F(MessageLog, AddsToAnExistingFileAndKeepsItsMode) {
  test::writeFile("ada.messages.log", "old line\nno newline at the end");
  ::chmod("ada.messages.log", 0600);
  appendMessage({"ada", "new"});
  EXPECT_EQ(test::readFile("ada.messages.log"), "old line\nno newline at the endnew\n");
  struct stat st;
  ASSERT_EQ(::stat("ada.messages.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(MessageLog, CreatesTheFileWith0644) {
  mode_t saved = ::umask(0);
  appendMessage({"ada", "x"});
  ::umask(saved);
  struct stat st;
  ASSERT_EQ(::stat("ada.messages.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MessageLog, RefusesAUsernameThatIsNoFileNameWithOneLine) {
  const std::string kNames[] = {"a/b", "../escape", "/tmp/x", std::string("nul\0byte", 8), "/"};
  std::filesystem::create_directory("a");
  for (const std::string& name : kNames) {
    clearCaptured();
    appendMessage({name, "secret"});
    EXPECT_EQ(capturedLines().size(), 1u) << "username: " << name << "\n" << captured();
    EXPECT_THAT(captured(), HasSubstr("file name")) << name;
  }
  EXPECT_FALSE(test::fileExists("a/b.messages.log"));
  EXPECT_FALSE(test::fileExists("../escape.messages.log"));
  EXPECT_FALSE(test::fileExists("/tmp/x.messages.log"));
  EXPECT_FALSE(test::fileExists("nul.messages.log"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1);
}

TEST_F(MessageLog, AFailedOpenGivesTheOpenErrorThenInvalidArgument) {
  struct Case {
    std::string username;
    std::string cause;  // the system's words, as strerror has them
  } const kCases[] = {
      {"dir", "Is a directory"},               // a directory where the file goes
      {std::string(300, 'n'), "File name too long"},
      {"missing", "No such file or directory"},  // a dangling symbolic link
  };
  std::filesystem::create_directory("dir.messages.log");
  std::filesystem::create_symlink("nowhere/at/all", "missing.messages.log");
  for (const Case& c : kCases) {
    clearCaptured();
    appendMessage({c.username, "lost"});
    std::vector<std::string> expected = {"open " + c.username + ".messages.log: " + c.cause, "invalid argument"};
    EXPECT_EQ(capturedLines(), expected) << "username: " << c.username;
  }
}

TEST_F(MessageLog, AFailedWriteGivesTheWriteError) {
  std::filesystem::create_symlink("/dev/full", "full.messages.log");
  appendMessage({"full", "no room"});
  std::vector<std::string> expected = {"write full.messages.log: No space left on device"};
  EXPECT_EQ(capturedLines(), expected);
}

TEST_F(MessageLog, ConcurrentAppendsKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        appendMessage({"ada", "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, '.')});
    });
  for (auto& thread : threads) thread.join();
  std::istringstream in(test::readFile("ada.messages.log"));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count)
    ASSERT_THAT(line, MatchesRegex("thread [0-9] line [0-9]+\\.{100}")) << line;
  EXPECT_EQ(count, kThreads * kEach);
}

// A thread that serves connections stores only what takes no waiting: a
// regular file whose turn no other thread has. A FIFO, with or without a
// reader, and a file another thread is writing are left to a storing
// thread, untouched and unlogged, as is an open that fails; a refused name
// is refused as ever.
TEST_F(MessageLog, WithoutWaitingOnlyRegularFilesWhoseTurnIsFreeAreStored) {
  ASSERT_EQ(::mkfifo("unread.messages.log", 0644), 0);
  ASSERT_EQ(::mkfifo("read.messages.log", 0644), 0);
  int reader = ::open("read.messages.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  test::writeFile("busy.messages.log", "before\n");
  // Another thread holds the turn of the busy file until told.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  std::thread writer([&] {
    int fd = ::open("busy.messages.log", O_WRONLY | O_APPEND | O_CLOEXEC);
    {
      FileTurn turn(fd);
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    ::close(fd);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  std::filesystem::create_directory("dir.messages.log");  // an open that fails: left, unlogged
  std::vector<MessageEvent> messages = {{"ada", "1"}, {"unread", "2"}, {"read", "3"},   {"ada", "4"}, {"a/b", "5"},
                                        {"busy", "6"}, {"unread", "7"}, {"bo", "8"}, {"dir", "9"}};
  std::vector<std::size_t> left = {99};  // emptied first
  appendMessagesWithoutWaiting(messages.data(), messages.size(), left);
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  writer.join();
  EXPECT_EQ(left, (std::vector<std::size_t>{1, 2, 5, 6, 8}));
  EXPECT_EQ(test::readFile("ada.messages.log"), "1\n4\n");
  EXPECT_EQ(test::readFile("bo.messages.log"), "8\n");
  EXPECT_EQ(test::readFile("busy.messages.log"), "before\n");
  // A reader sees a hang-up only once a writer has come and gone.
  pollfd ready = {reader, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "a FIFO was opened";
  ::close(reader);
  EXPECT_EQ(capturedLines(), (std::vector<std::string>{"username cannot be used as a file name: it holds \"/\" or a NUL byte"}));
  for (std::size_t i : left) EXPECT_EQ(messages[i].Message, std::to_string(i + 1)) << "a message left changed";
}

}  // namespace

namespace {

// The messages of one storing turn stored together, and the same messages
// stored one at a time from the same start: the files must hold the same
// bytes and the console must have the same lines in the same order.
struct Stored {
  std::map<std::string, std::string> files;  // every file but the filler
  std::vector<std::string> lines;
};

class MessageLogTogether : public test::ConsoleCapture {
 protected:

  // Runs `prepare` in an empty directory, stores `messages` together or one
  // at a time, and gives what that left. The directory is emptied again.
  Stored store(const std::vector<MessageEvent>& messages, bool together,
               const std::function<void()>& prepare = [] {}) {
    for (const auto& entry : std::filesystem::directory_iterator(".")) std::filesystem::remove_all(entry.path());
    prepare();
    clearCaptured();
    std::vector<MessageEvent> copy = messages;
    if (together)
      appendMessages(copy.data(), copy.size());
    else
      for (const MessageEvent& message : copy) appendMessage(message);
    Stored stored;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
      std::string name = entry.path().filename().string();
      if (name != "filler" && entry.is_regular_file()) stored.files[name] = test::readFile(name);
    }
    stored.lines = capturedLines();
    return stored;
  }

  void expectTheSame(const std::vector<MessageEvent>& messages, const std::function<void()>& prepare = [] {}) {
    Stored together = store(messages, true, prepare);
    Stored alone = store(messages, false, prepare);
    EXPECT_EQ(together.files, alone.files);
    EXPECT_EQ(together.lines, alone.lines);
  }

  test::ScratchDir dir_;
};

std::vector<MessageEvent> messagesTo(const std::vector<std::string>& usernames, std::size_t text_size = 20) {
  std::vector<MessageEvent> messages;
  for (std::size_t i = 0; i < usernames.size(); ++i) {
    std::string text = "m" + std::to_string(i) + "-";
    text += std::string(text_size > text.size() ? text_size - text.size() : 0, 'x');
    messages.push_back({usernames[i], text});
  }
  return messages;
}

TEST_F(MessageLogTogether, StoresWhatOneAtATimeWould) {
  std::vector<std::string> many(200, "ada");  // more than one write takes
  // A full turn's worth for many files, each met again and again in turn,
  // with refused names among them.
  std::vector<std::string> interleaved;
  for (int i = 0; i < 256; ++i) interleaved.push_back(i % 40 == 7 ? "a/b" : "u" + std::to_string(i * 7 % 97));
  struct Case {
    const char* what;
    std::vector<MessageEvent> messages;
  } const kCases[] = {
      {"one file", messagesTo({"ada", "ada", "ada", "ada"})},
      {"files in turn", messagesTo({"ada", "bo", "ada", "cy", "bo", "ada"})},
      {"empty texts and names", {{"ada", ""}, {"", "x"}, {"ada", "two\nlines"}, {"", ""}, {"ada", "end\n"}}},
      {"refused names between", {{"ada", "1"}, {"a/b", "2"}, {"ada", "3"}, {std::string("n\0", 2), "4"}, {"ada", "5"}}},
      {"more than one write takes", messagesTo(many)},
      {"many files interleaved", messagesTo(interleaved)},
      {"large texts", messagesTo({"ada", "bo", "ada", "ada"}, 300000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    expectTheSame(c.messages);
  }
}

// Opens that fail: each message gets both lines, in the order of the
// messages, whichever file they are for.
TEST_F(MessageLogTogether, FailedOpensGiveBothLinesForEachMessage) {
  auto prepare = [] {
    std::filesystem::create_directory("dir.messages.log");
    std::filesystem::create_symlink("nowhere/at/all", "missing.messages.log");
  };
  std::vector<MessageEvent> messages = messagesTo({"dir", "ada", "missing", "dir", "ada", "missing"});
  Stored together = store(messages, true, prepare);
  EXPECT_EQ(together.lines.size(), 8u);
  EXPECT_EQ(together.files.at("ada.messages.log"), "m1-xxxxxxxxxxxxxxxxx\nm4-xxxxxxxxxxxxxxxxx\n");
  expectTheSame(messages, prepare);
}

// A write that fails or is cut short in the middle of a turn: a file on a
// full disk, and one that fills the disk part-way through the lines.
TEST_F(MessageLogTogether, AShortOrFailedWriteGoesOnOneMessageAtATime) {
  std::string reason = test::mountSmallFileSystem(dir_.path());
  if (!reason.empty()) GTEST_SKIP() << reason;
  test::Unmount unmount{dir_.path()};
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);  // into the new file system
  std::filesystem::create_symlink("/dev/full", "full.messages.log");
  int filler = -1;
  auto fillButAPage = [&] {
    std::filesystem::create_symlink("/dev/full", "full.messages.log");
    test::writeFile("ada.messages.log", "before\n");
    filler = test::fillFileSystem(4096);
    ASSERT_GE(filler, 0);
    ::close(filler);
  };
  // Three pages of lines to a file that has room for two. (Lines for
  // other files that take room would be written in another order: which of
  // them get the last of the room differs.)
  std::vector<MessageEvent> messages = messagesTo({"ada", "full", "ada", "ada", "ada", "full", "ada"}, 2500);
  Stored together = store(messages, true, fillButAPage);
  EXPECT_THAT(together.lines, testing::Contains("write ada.messages.log: No space left on device"));
  EXPECT_THAT(together.lines, testing::Contains("write full.messages.log: No space left on device"));
  expectTheSame(messages, fillButAPage);
  // Once there is room, the fragment is closed in both.
  auto thenMore = [&] {
    fillButAPage();
    std::vector<MessageEvent> first = messages;
    appendMessages(first.data(), first.size());
    ASSERT_EQ(::unlink("filler"), 0);
  };
  expectTheSame(messagesTo({"ada", "ada", "bo", "ada"}), thenMore);
}

}  // namespace
