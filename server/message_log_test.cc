// Storing one message: the file it goes to, the bytes that land there, and the
// lines logged when it cannot be stored.

#include "server/message_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/console_log.h"
#include "test/support/process.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Sends the console log to a string for the length of one test, in a fresh
// working directory.
class MessageLog : public testing::Test {
 protected:
  void SetUp() override { previous_ = redirectLog(&captured_); }
  void TearDown() override { redirectLog(previous_); }

  // The logged lines without their 20-byte time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(captured_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }

  test::ScratchDir dir_;
  std::ostringstream captured_;
  std::ostream* previous_ = nullptr;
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
  EXPECT_EQ(captured_.str(), "");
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
    captured_.str("");
    appendMessage({name, "secret"});
    EXPECT_EQ(lines().size(), 1u) << "username: " << name << "\n" << captured_.str();
    EXPECT_THAT(captured_.str(), HasSubstr("file name")) << name;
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
    captured_.str("");
    appendMessage({c.username, "lost"});
    std::vector<std::string> expected = {"open " + c.username + ".messages.log: " + c.cause, "invalid argument"};
    EXPECT_EQ(lines(), expected) << "username: " << c.username;
  }
}

TEST_F(MessageLog, AFailedWriteGivesTheWriteError) {
  std::filesystem::create_symlink("/dev/full", "full.messages.log");
  appendMessage({"full", "no room"});
  std::vector<std::string> expected = {"write full.messages.log: No space left on device"};
  EXPECT_EQ(lines(), expected);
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

}  // namespace
