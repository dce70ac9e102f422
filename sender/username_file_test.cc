// The username file through the real binary: its bytes, its mode, and what
// happens when it cannot be written or read.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/fake_http.h"
#include "test/support/process.h"
#include "test/support/stamps.h"
#include "wire/message.h"

namespace {

using namespace test;

// The most a username file may hold: far beyond any name a file name can
// carry, far below what would cost time or memory.
constexpr size_t kUsernameBound = 64 * 1024;

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UsernameFile, HoldsTheNameBytesExactly) {
  struct Case {
    std::string before;  // "" for no file
    std::string name;
  } const kCases[] = {
      {"", "jorv"},
      {"a much longer name than the next", "kestrel"},  // nothing of the old name stays
      {"", "  blanks inside and out  "},
      {"x", "tab\tand\nnewline"},
  };
  for (const Case& c : kCases) {
    ScratchDir dir;
    if (!c.before.empty()) writeFile(".vorn-username", c.before);
    RunResult r = runVorn({"--username", c.name});
    EXPECT_EQ(r.exit_status, 0) << c.name;
    // One line with one stamp, however many line ends the name holds.
    EXPECT_TRUE(withoutStamps(r.err).rfind("(no stamp)", 0) != 0) << r.err;
    EXPECT_EQ(r.err.substr(20), "Username has been set to: " + c.name + "\n") << c.name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(".vorn-username"), c.name);
  }
}

TEST(UsernameFile, NewFileIs0644AndAnExistingOneKeepsItsMode) {
  ScratchDir dir;
  mode_t saved = ::umask(022);
  RunResult created = runVorn({"--username", "jorv"});
  EXPECT_EQ(created.exit_status, 0);
  EXPECT_EQ(modeOf(".vorn-username"), 0644u);

  ::chmod(".vorn-username", 0600);
  RunResult replaced = runVorn({"--username", "kestrel"});
  ::umask(saved);
  EXPECT_EQ(replaced.exit_status, 0);
  EXPECT_EQ(modeOf(".vorn-username"), 0600u);
  EXPECT_EQ(readFile(".vorn-username"), "kestrel");
}

// Reporting "has been set" for a name that was never stored would be a
// failure passed off as success: the run ends with the system's error.
TEST(UsernameFile, UnwritableFileIsAFatalErrorWithoutConfirmation) {
  ScratchDir dir;
  std::filesystem::create_directory(".vorn-username");
  RunResult r = runVorn({"--username", "jorv"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(withoutStamps(r.err), "open .vorn-username: Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(".vorn-username"));
}

TEST(UsernameFile, UnwritableDirectoryIsAFatalError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0555);
  RunResult r = runVorn({"--username", "jorv"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(withoutStamps(r.err), "open .vorn-username: Permission denied\n");
  EXPECT_FALSE(fileExists(".vorn-username"));
}

// The same through another user, so that it is seen also where the tests
// run as root, who may write into any directory.
TEST(UsernameFile, UnwritableDirectoryIsAFatalErrorForAnotherUser) {
  const char kSetpriv[] = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !fileExists(kSetpriv)) GTEST_SKIP() << "needs root and setpriv";
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0555);
  RunOptions options;
  options.program = kSetpriv;
  const std::vector<std::string> as_nobody = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> help = as_nobody;
  help.insert(help.end(), {vornBinary(), "-h"});
  if (run(help, options).exit_status != 0) GTEST_SKIP() << "the binary is out of reach of other users";

  std::vector<std::string> set = as_nobody;
  set.insert(set.end(), {vornBinary(), "--username", "jorv"});
  RunResult r = run(set, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(withoutStamps(r.err), "open .vorn-username: Permission denied\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fileExists(".vorn-username"));
}

// A write that fails after a good open: the file is a link to a device that
// is always full.
TEST(UsernameFile, FailedWriteIsAFatalErrorWithoutConfirmation) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  std::filesystem::create_symlink("/dev/full", ".vorn-username");
  RunResult r = runVorn({"--username", "jorv"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(withoutStamps(r.err), "write .vorn-username: No space left on device\n");
  EXPECT_EQ(r.out, "");
}

TEST(UsernameFile, StoredNameIsReadBackUnchanged) {
  // A name written by hand with a trailing newline keeps it: the line that
  // names the sender then needs no newline of its own.
  ScratchDir server_dir;
  auto server = startServer();
  for (std::string name : {"kestrel\n", "k", " spaced "}) {
    ScratchDir dir;
    writeFile(".vorn-username", name);
    RunResult r = runVorn({"--msg", "hello"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(withoutStamps(r.err).rfind("Sending message as: " + name + (name.back() == '\n' ? "" : "\n") +
                                         "Message has been send to the server.\n", 0),
              0u)
        << r.err;
    EXPECT_TRUE(eventually([&] { return readFile(server_dir / (name + ".messages.log")) == "hello\n"; })) << name;
  }
}

// What cannot be read as a name, quickly and without waiting, counts as no
// name: a directory, a device with no end, a FIFO with no writer (which would
// block an ordinary open for ever), and files beyond the bound on a name's
// size, one byte over it or a whole (sparse) gibibyte.
TEST(UsernameFile, UnreadableFileGivesTheHint) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } const kCases[] = {
      {"a directory", [] { std::filesystem::create_directory(".vorn-username"); }},
      {"a link to /dev/zero", [] { std::filesystem::create_symlink("/dev/zero", ".vorn-username"); }},
      {"a FIFO that nobody writes", [] { ASSERT_EQ(::mkfifo(".vorn-username", 0644), 0); }},
      {"one byte over the bound", [] { writeFile(".vorn-username", std::string(kUsernameBound + 1, 'k')); }},
      {"a gibibyte", [] {
         writeFile(".vorn-username", "");
         ASSERT_EQ(::truncate(".vorn-username", off_t{1} << 30), 0);
       }},
  };
  for (const Case& c : kCases) {
    ScratchDir dir;
    c.make();
    RunOptions options;
    options.timeout = 10s;
    RunResult r = runVorn({"--msg", "hello"}, options);
    // What a failure shows is cut short: it may hold the whole file.
    EXPECT_EQ(r.exit_status, 1) << c.what << ": " << r.err.substr(0, 200);
    EXPECT_TRUE(withoutStamps(r.err) ==
                "Please set a username first using the --username option. Ex: vorn --username \"jorv\"\n")
        << c.what << ": " << r.err.substr(0, 200);
    EXPECT_EQ(r.out, "") << c.what;
  }
}

// A name of exactly the bound, and names with blanks and line ends, are read
// and sent byte for byte.
TEST(UsernameFile, NameUpToTheBoundIsSentByteForByte) {
  for (const std::string& name :
       {std::string(kUsernameBound, 'k'), std::string(kUsernameBound - 1, 'k') + "\n", std::string(" \tjorv \n\n")}) {
    ScratchDir dir;
    writeFile(".vorn-username", name);
    FakeHttpServer server(httpReply("200 OK", kSuccessReply));
    ASSERT_TRUE(server.listening());
    RunOptions options;
    options.env = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    RunResult r = runVorn({"--msg", "hello"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err.substr(0, 200);
    ASSERT_EQ(server.requests().size(), 1u) << name.size() << " bytes";
    MessageEvent sent;
    ASSERT_TRUE(decodeJson(parseRequest(server.requests()[0]).body, sent));
    EXPECT_EQ(sent.Username, name) << name.size() << " bytes";
    EXPECT_EQ(sent.Message, "hello");
  }
}

}  // namespace
