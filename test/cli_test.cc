// The command line and the choice of mode, seen from outside: exit status,
// standard error byte for byte, nothing on standard output, and the files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/eventually.h"
#include "test/support/fake_http.h"
#include "test/support/expected.h"
#include "test/support/process.h"
#include "test/support/shown.h"
#include "test/support/stamps.h"

extern char** environ;

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace test;

const char kUsernameHint[] =
    "Please set a username first using the --username option. Ex: vorn --username \"jorv\"\n";
const char kMessageHint[] =
    "Please enter a message using the --msg option. Ex: vorn --msg \"put your message here...\"\n";

std::string show(const std::vector<std::string>& args) { return test::shownArgs(args); }

TEST(CommandLine, HelpRequestsPrintTheUsageAndSucceed) {
  ScratchDir dir;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--help=x"}, {"--msg", "hi", "--server", "-h"}}) {
    RunResult r = runVorn(args);
    EXPECT_EQ(r.exit_status, 0) << show(args);
    EXPECT_EQ(r.err, usageFor(vornBinary())) << show(args);
    EXPECT_EQ(r.out, "") << show(args);
  }
  EXPECT_FALSE(fileExists(".vorn-username"));
}

TEST(CommandLine, UsageHeadingRepeatsTheProgramPathAsGiven) {
  ScratchDir dir;
  RunOptions options;
  options.program = vornBinary();
  RunResult r = run({"./vorn", "--help"}, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, usageFor("./vorn"));
}

TEST(CommandLine, ErrorsPrintTheMessageAndTheUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } const kCases[] = {
      {{"---server"}, "bad flag syntax: ---server"},
      {{"--Server"}, "flag provided but not defined: -Server"},
      {{"-1"}, "flag provided but not defined: -1"},
      {{"--msg"}, "flag needs an argument: -msg"},
      {{"--username", "jorv", "--msg"}, "flag needs an argument: -msg"},
      {{"--server=yes"}, "invalid boolean value \"yes\" for -server: parse error"},
      {{"--server="}, "invalid boolean value \"\" for -server: parse error"},
      {{"--server=q\"b\\t\tn\n"}, R"(invalid boolean value "q\"b\\t\tn\n" for -server: parse error)"},
  };
  for (const Case& c : kCases) {
    ScratchDir dir;
    RunResult r = runVorn(c.args);
    EXPECT_EQ(r.exit_status, 2) << show(c.args);
    EXPECT_EQ(r.err, c.message + "\n" + usageFor(vornBinary())) << show(c.args);
    EXPECT_EQ(r.out, "") << show(c.args);
    EXPECT_FALSE(fileExists(".vorn-username")) << "nothing runs after an error: " << show(c.args);
  }
}

TEST(CommandLine, EmptyArgumentVectorRunsInSendMode) {
  ScratchDir dir;
  RunOptions options;
  options.program = vornBinary();
  RunResult r = run({}, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(withoutStamps(r.err), kUsernameHint);
}

TEST(SendModeHints, UsernameHintComesFirst) {
  ScratchDir dir;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--msg", "hello"}, {"--server=false"}, {"--username", "a", "--msg", "hello"}}) {
    RunResult r = runVorn(args);
    EXPECT_EQ(r.exit_status, 1) << show(args);
    EXPECT_EQ(withoutStamps(r.err), kUsernameHint) << show(args);
  }
}

TEST(SendModeHints, EmptyUsernameFileCountsAsMissing) {
  ScratchDir dir;
  writeFile(".vorn-username", "");
  RunResult r = runVorn({"--msg", "hello"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(withoutStamps(r.err), kUsernameHint);
}

TEST(SendModeHints, MessageOfFewerThanTwoBytesIsRefusedBeforeSending) {
  ScratchDir dir;
  writeFile(".vorn-username", "jorv");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--msg", "x"}, {"--msg="}, {"hello", "--msg", "hi"}, {"--username", "a"}}) {
    RunResult r = runVorn(args);
    EXPECT_EQ(r.exit_status, 1) << show(args);
    EXPECT_EQ(withoutStamps(r.err), kMessageHint) << show(args);
  }
  EXPECT_EQ(readFile(".vorn-username"), "jorv") << "a 1-byte --username sets nothing";
}

TEST(ModeChoice, UsernameWinsOverServerAndMessage) {
  ScratchDir dir;
  RunResult r = runVorn({"--username", "jorv", "--server", "--msg", "hello"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(withoutStamps(r.err), "Username has been set to: jorv\n");
  EXPECT_EQ(readFile(".vorn-username"), "jorv");
}

TEST(ModeChoice, TwoByteCharacterIsLongEnoughForAName) {
  ScratchDir dir;
  RunResult r = runVorn({"--username", "é"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(withoutStamps(r.err), "Username has been set to: é\n");
  EXPECT_EQ(readFile(".vorn-username"), "é");
}

TEST(ModeChoice, BareServerOptionStartsTheServerAndIgnoresTheRest) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--server", "false"}, {"--server", "--msg", "hello"}, {"-server=true", "--username", "j"}}) {
    ScratchDir dir;
    std::vector<std::string> argv = {vornBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child server(argv);
    EXPECT_TRUE(server.waitForErr("Waiting for incoming messages...\n")) << show(args) << server.err();
    EXPECT_EQ(withoutStamps(server.err()).rfind("Starting message server on port: 6969\n", 0), 0u)
        << show(args);
    EXPECT_FALSE(fileExists(".vorn-username"));
  }
}

// Send-mode cases that reach the server: what the message becomes is read
// back from the server's message log file.
struct SendCase {
  std::vector<std::string> args;
  std::string stored;
};

TEST(ModeChoice, MessageValueFormsReachTheServer) {
  const SendCase kCases[] = {
      {{"--msg", "--server"}, "--server\n"},
      {{"--msg=a=b"}, "a=b\n"},
      {{"--msg", "one", "--msg", "two"}, "two\n"},
      {{"--msg", "hi", "--", "--server"}, "hi\n"},
      {{"-msg", "-1"}, "-1\n"},
  };
  ScratchDir server_dir;
  auto server = startServer();
  for (const SendCase& c : kCases) {
    ScratchDir dir;
    writeFile(".vorn-username", "jorv");
    RunResult r = runVorn(c.args);
    EXPECT_EQ(r.exit_status, 0) << show(c.args) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Starting message server"))) << show(c.args);
    EXPECT_TRUE(eventually([&] {
      return readFile(server_dir / "jorv.messages.log").find(c.stored) != std::string::npos;
    })) << show(c.args) << " stored: " << readFile(server_dir / "jorv.messages.log");
    std::filesystem::remove(server_dir / "jorv.messages.log");
  }
}

// The stamp of a line logged between two readings of the clock, in the time
// zone the process was given.
TEST(ConsoleLog, StampsAreLocalTimeOfTheGivenZone) {
  ScratchDir dir;
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/Los_Angeles"}) {
    RunOptions options;
    options.env = {std::string("TZ=") + tz};
    // time() may read a clock a tick behind the one the stamps are taken
    // from, and so still tell the second before a stamp's.
    auto now = [] {
      timespec t;
      clock_gettime(CLOCK_REALTIME, &t);
      return t.tv_sec;
    };
    time_t before = now();
    RunResult r = runVorn({"--username", "jorv"}, options);
    time_t after = now();
    ASSERT_EQ(r.exit_status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, std::regex(
        "([0-9]{4})/([0-9]{2})/([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) Username has been set to: jorv\n")))
        << r.err;
    setenv("TZ", tz, 1);
    tzset();
    bool matched = false;
    for (time_t t = before; t <= after; ++t) {
      tm local;
      localtime_r(&t, &local);
      char expected[32];
      strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S", &local);
      matched |= r.err.compare(0, 19, expected) == 0;
    }
    unsetenv("TZ");
    tzset();
    EXPECT_TRUE(matched) << tz << ": " << r.err;
  }
}

}  // namespace

namespace {

// The server host is compiled in; a build for another host posts there and
// names it in its error, and nothing at run time changes it.
TEST(BuiltInEndpoint, IsTheHostOfTheBuild) {
  struct Case {
    const char* binary;
    std::string url;
  } const kCases[] = {
      {VORN_BINARY, "\"http://" VORN_SERVER_HOST_BUILT ":6969/msg\""},
      {VORN_TEST_HOST_BINARY, "\"http://vorn-test.invalid:6969/msg\""},
  };
  for (const auto& c : kCases) {
    test::ScratchDir dir;
    test::writeFile(".vorn-username", "jorv");
    test::RunOptions options;
    options.env = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    test::RunResult r = test::run({c.binary, "--msg", "hello"}, options);
    EXPECT_EQ(r.exit_status, 1) << c.binary;
    EXPECT_THAT(r.err, testing::HasSubstr("Error occured sending message to server! Error: ")) << r.err;
    EXPECT_THAT(r.err, testing::HasSubstr(c.url)) << r.err;
  }
}

}  // namespace

namespace {

// Started with standard error closed, the sender must not write its console
// lines into the connection, which would otherwise take descriptor 2.
TEST(ClosedStandardError, SenderWritesOnlyTheRequestToTheServer) {
  test::ScratchDir dir;
  test::writeFile(".vorn-username", "jorv");
  int listener = test::listenOn("127.0.0.1", 6969);
  ASSERT_GE(listener, 0);

  // Everything the sender writes on its connection, read to its end.
  std::string received;
  std::thread peer([&] {
    pollfd ready = {listener, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return;
    int connection = ::accept(listener, nullptr, nullptr);
    bool answered = false;
    for (;;) {
      pollfd readable = {connection, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) break;
      char buffer[4096];
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (!answered && received.find("}") != std::string::npos) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"code\":\"success\"}";
        answered = ::write(connection, reply.data(), reply.size()) > 0;
      }
    }
    ::close(connection);
  });
  test::RunResult r = test::run({"/bin/sh", "-c", std::string("exec 2>&- \"") + test::vornBinary() + "\" --msg hello"});
  peer.join();
  ::close(listener);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), R"({"username":"jorv","message":"hello"})");
}

}  // namespace

namespace {

// Runs the program with standard error on a pipe whose reader has already
// gone, as in `vorn --msg hi 2>&1 | true`, and SIGPIPE at its default; gives
// the status as RunResult counts it, or -1 when it has not ended in time.
int runWithGoneStandardErrorReader(const std::vector<std::string>& args) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return -1;
  ::close(err[0]);
  pid_t pid = spawnVorn(args, err[1]);
  ::close(err[1]);
  if (pid < 0) return -1;
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A failed console write is ignored in every mode: the lines are lost, the
// work is done, and the run ends as it would have. (The server's case is
// among the server's tests.)
TEST(GoneStandardErrorReader, EveryModeDoesItsWork) {
  {
    ScratchDir dir;
    EXPECT_EQ(runWithGoneStandardErrorReader({"--username", "jorv"}), 0) << "set-username mode";
    EXPECT_EQ(readFile(".vorn-username"), "jorv");
  }
  {
    ScratchDir dir;
    writeFile(".vorn-username", "jorv");
    test::FakeHttpServer server(test::httpReply("200 OK", R"({"code":"success","message":"m"})"));
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(runWithGoneStandardErrorReader({"--msg", "hello"}), 0) << "send mode";
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(test::parseRequest(server.requests()[0]).body, R"({"username":"jorv","message":"hello"})");
  }
  {
    ScratchDir dir;
    EXPECT_EQ(runWithGoneStandardErrorReader({"--msg", "hello"}), 1) << "the username hint";
    EXPECT_EQ(runWithGoneStandardErrorReader({"--help"}), 0) << "a help request";
    EXPECT_EQ(runWithGoneStandardErrorReader({"--bogus"}), 2) << "a command-line error";
  }
}

}  // namespace
