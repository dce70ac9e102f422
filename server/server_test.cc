// The message server through the real binary and real sockets: the answers
// of each kind byte for byte, what lands in the message log files, load,
// clients that break off, the end on a signal, and a port that is taken.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/count_of.h"
#include "test/support/eventually.h"
#include "test/support/fake_http.h"
#include "test/support/expected.h"
#include "test/support/http_pieces.h"
#include "test/support/proc.h"
#include "test/support/process.h"
#include "test/support/stamps.h"
#include "test/support/stopping_signals.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

const std::string& kReply = test::kSuccessReply;
const std::string kDatePattern =
    "[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} [0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT";

using test::messageBody;

std::string request(const std::string& method, const std::string& target, const std::string& body = "") {
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: localhost:6969\r\n";
  if (!body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

using test::chunk;

using test::countOf;
using test::eventually;

size_t linesIn(const std::string& path) { return countOf(test::readFile(path), "\n"); }

class MessageServer : public testing::Test {
 protected:
  void SetUp() override { server_ = test::startServer(); }

  test::ScratchDir dir_;
  std::unique_ptr<test::Child> server_;
};

struct AnswerCase {
  std::string request;
  std::string status_line;
  // Every header but Date, in any order; a response has exactly these.
  std::map<std::string, std::string> headers;
  std::string body;
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.request.substr(0, c.request.find("\r\n")); }

class MessageServerAnswer : public MessageServer, public testing::WithParamInterface<AnswerCase> {};

TEST_P(MessageServerAnswer, IsExact) {
  const AnswerCase& c = GetParam();
  bool head = c.request.rfind("HEAD ", 0) == 0;
  test::Connection connection;
  ASSERT_TRUE(connection.send(c.request));
  std::string raw = connection.readResponse(5s, head);
  test::Response response = test::parseResponse(raw);
  EXPECT_EQ(response.status_line, c.status_line) << raw;
  EXPECT_THAT(response.header("Date"), MatchesRegex(kDatePattern)) << raw;
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : response.headers)
    if (name != "Date") headers[name] = value;
  EXPECT_EQ(headers, c.headers) << raw;
  EXPECT_EQ(response.body, c.body) << raw;
  // Nothing follows the answer, and the connection stays open for the next.
  ASSERT_TRUE(connection.send(request("GET", "/")));
  EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).status, 404);
}

const std::map<std::string, std::string> kHandled = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "71"}};
const std::map<std::string, std::string> kNotFound = {{"Content-Type", "text/plain; charset=utf-8"},
                                                      {"X-Content-Type-Options", "nosniff"},
                                                      {"Content-Length", "19"}};
const std::map<std::string, std::string> kEmpty = {{"Content-Length", "0"}};
std::map<std::string, std::string> redirectTo(const std::string& location) {
  return {{"Location", location}, {"Content-Length", "0"}};
}

const std::string kStored = messageBody("stored", "handled");
const std::string kNotStored = messageBody("nostore", "must not be stored");

INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageServerAnswer,
    testing::Values(
        AnswerCase{request("POST", "/msg", kStored), "HTTP/1.1 200 OK", kHandled, kReply},
        AnswerCase{request("POST", "/msg?x=1", kStored), "HTTP/1.1 200 OK", kHandled, kReply},
        AnswerCase{request("POST", "/ms%67", kStored), "HTTP/1.1 200 OK", kHandled, kReply},
        AnswerCase{request("GET", "/msg"), "HTTP/1.1 405 Method Not Allowed", kEmpty, ""},
        AnswerCase{request("HEAD", "/msg"), "HTTP/1.1 405 Method Not Allowed", kEmpty, ""},
        AnswerCase{request("post", "/msg", kNotStored), "HTTP/1.1 405 Method Not Allowed", kEmpty, ""},
        AnswerCase{request("GET", "/msg/"), "HTTP/1.1 405 Method Not Allowed", kEmpty, ""},
        AnswerCase{request("POST", "/msg/", kNotStored), "HTTP/1.1 301 Moved Permanently", redirectTo("/msg"), ""},
        AnswerCase{request("POST", "/msg/?x=1", kNotStored), "HTTP/1.1 301 Moved Permanently",
                   redirectTo("/msg?x=1"), ""},
        AnswerCase{request("POST", "//msg", kNotStored), "HTTP/1.1 301 Moved Permanently", redirectTo("/msg"), ""},
        AnswerCase{request("POST", "/x/../msg", kNotStored), "HTTP/1.1 301 Moved Permanently",
                   redirectTo("/msg"), ""},
        AnswerCase{request("GET", "/msg//"), "HTTP/1.1 301 Moved Permanently", redirectTo("/msg/"), ""},
        AnswerCase{request("POST", "/MSG", kNotStored), "HTTP/1.1 404 Not Found", kNotFound,
                   "404 page not found\n"},
        AnswerCase{request("GET", "/"), "HTTP/1.1 404 Not Found", kNotFound, "404 page not found\n"},
        AnswerCase{request("POST", "/msg#x", kNotStored), "HTTP/1.1 404 Not Found", kNotFound,
                   "404 page not found\n"},
        AnswerCase{request("HEAD", "/msgs"), "HTTP/1.1 404 Not Found", kNotFound, ""},
        AnswerCase{request("OPTIONS", "*"), "HTTP/1.1 200 OK", kEmpty, ""},
        AnswerCase{request("GET", "*"), "HTTP/1.1 301 Moved Permanently", redirectTo("/%2A"), ""},
        AnswerCase{request("CONNECT", "example.org:443"), "HTTP/1.1 301 Moved Permanently",
                   redirectTo("//example.org:443/"), ""}));

// Whatever was not routed to the handler is not stored, and the handled
// ones are.
TEST_F(MessageServer, StoresOnlyWhatReachesTheHandler) {
  const std::string kNotHandled[] = {"/msg/", "/msg/?x=1", "//msg", "/MSG", "/msg#x", "/x/../msg"};
  for (const std::string& target : kNotHandled) {
    test::Response response = test::parseResponse(test::exchange(request("POST", target, kNotStored), 5s));
    EXPECT_NE(response.status, 200) << target;
  }
  test::Response wrong_method = test::parseResponse(test::exchange(request("PUT", "/msg", kNotStored), 5s));
  EXPECT_EQ(wrong_method.status, 405);
  test::Response handled = test::parseResponse(test::exchange(request("POST", "/msg", kStored), 5s));
  EXPECT_EQ(handled.status, 200);
  ASSERT_TRUE(eventually([] { return test::readFile("stored.messages.log") == "handled\n"; }));
  EXPECT_FALSE(test::fileExists("nostore.messages.log"));
  // The file may be written before the receipt line goes out.
  ASSERT_TRUE(server_->waitForErr("Received new message", 5s));
  EXPECT_EQ(countOf(server_->err(), "Received new message"), 1u) << server_->err();
}

// Each message stores its bytes as decoded, the reply never changes, and the
// console says what happened.
TEST_F(MessageServer, StoresEachMessageAsDecodedWithTheSameReply) {
  struct Case {
    std::string body;
    std::string receipt;  // the receipt line, unstamped
    std::string file;     // "" when nothing may be stored
    std::string stored;
    std::vector<std::string> errors;  // further lines, unstamped
  } const kCases[] = {
      {messageBody("ada", "hello"), "Username: ada", "ada.messages.log", "hello\n", {}},
      {messageBody("nl", "two\\nlines\\n"), "Username: nl", "nl.messages.log", "two\nlines\n\n", {}},
      {messageBody("nul", "a\\u0000b"), "Username: nul", "nul.messages.log", std::string("a\0b\n", 4), {}},
      {"", "Username: ", ".messages.log", "\n", {}},
      {"not json at all", "Username: ", ".messages.log", "\n\n", {}},
      {messageBody("a/b", "secret"), "Username: a/b", "", "", {"(refused)"}},
      {messageBody("blocked", "lost"), "Username: blocked", "", "",
       {"open blocked.messages.log: Is a directory", "invalid argument"}},
  };
  std::filesystem::create_directory("a");
  std::filesystem::create_directory("blocked.messages.log");
  for (const Case& c : kCases) {
    size_t lines_before = test::unstampedLines(server_->err()).size();
    std::string raw = test::exchange(test::postMessage(c.body), 5s);
    test::Response response = test::parseResponse(raw);
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK") << c.body;
    EXPECT_EQ(response.body, kReply) << c.body;
    EXPECT_EQ(response.header("Content-Length"), "71") << c.body;
    size_t expected_lines = lines_before + 1 + c.errors.size();
    ASSERT_TRUE(server_->waitForErr(
        [&](const std::string& err) { return test::unstampedLines(err).size() >= expected_lines; }, 5s))
        << c.body << "\n" << server_->err();
    if (!c.file.empty()) {
      EXPECT_TRUE(eventually([&] { return test::readFile(c.file) == c.stored; })) << c.body;
    }
    std::vector<std::string> lines = test::unstampedLines(server_->err());
    std::vector<std::string> logged(lines.begin() + static_cast<long>(lines_before), lines.end());
    EXPECT_THAT(logged, testing::Contains("Received new message from client! " + c.receipt)) << c.body;
    if (c.errors == std::vector<std::string>{"(refused)"}) {
      EXPECT_EQ(logged.size(), 2u) << c.body;
    } else {
      for (const std::string& error : c.errors) EXPECT_THAT(logged, testing::Contains(error)) << c.body;
      EXPECT_EQ(logged.size(), 1 + c.errors.size()) << c.body;
    }
  }
  EXPECT_FALSE(test::fileExists("a/b.messages.log"));
  EXPECT_TRUE(std::filesystem::is_empty("a"));
  EXPECT_TRUE(std::filesystem::is_directory("blocked.messages.log"));
}

// Requests of one connection are answered in order, also when they arrive in
// one piece; chunked bodies and HTTP/1.0 keep-alive are served too.
TEST_F(MessageServer, ServesPipelinedChunkedAndHttp10Requests) {
  test::Connection connection;
  std::string two = messageBody("ada", "two");
  std::string chunked = "POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(two.substr(0, 9)) +
                        chunk(two.substr(9)) + "0\r\n\r\n";
  ASSERT_TRUE(connection.send(test::postMessage(messageBody("ada", "one")) + request("GET", "/nothing") + chunked +
                              test::postMessage(messageBody("ada", "three"))));
  EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).body, kReply);
  EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).status, 404);
  EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).body, kReply);
  EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).body, kReply);
  ASSERT_TRUE(eventually([] { return linesIn("ada.messages.log") == 3; }));
  std::string stored = test::readFile("ada.messages.log");
  for (const char* line : {"one\n", "two\n", "three\n"}) EXPECT_THAT(stored, HasSubstr(line));

  std::string body = messageBody("old", "1.0");
  test::Connection old;
  ASSERT_TRUE(old.send("POST /msg HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
  test::Response kept = test::parseResponse(old.readResponse(5s));
  EXPECT_EQ(kept.body, kReply);
  EXPECT_EQ(kept.header("Connection"), "keep-alive");
  ASSERT_TRUE(old.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(test::parseResponse(old.readResponse(5s)).status, 404);
  EXPECT_TRUE(old.closedByPeer(5s));  // 1.0 without keep-alive ends with the answer
}

// A loop decodes a message into the buffer of a text it has had stored: on
// one connection, each message stores only what it says, a message without
// a text stores an empty line.
TEST_F(MessageServer, EachMessageStoresOnlyItsOwnTextWhateverItIsDecodedInto) {
  test::Connection connection;
  const std::string bodies[] = {messageBody("ada", std::string(300, 'x')), messageBody("ada", "short"),
                                R"({"username":"ada"})", messageBody("ada", std::string(100, 'y')),
                                "not json", R"({"username":"ada","message":null})"};
  const std::string files[] = {"ada", "ada", "ada", "ada", "", "ada"};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    ASSERT_TRUE(connection.send(test::postMessage(bodies[i])));
    EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).body, kReply) << bodies[i];
    std::size_t lines = std::count(files, files + i + 1, files[i]);
    ASSERT_TRUE(eventually([&] { return linesIn(files[i] + ".messages.log") == lines; })) << bodies[i];
  }
  EXPECT_EQ(test::readFile("ada.messages.log"), std::string(300, 'x') + "\nshort\n\n" + std::string(100, 'y') + "\n\n");
  EXPECT_EQ(test::readFile(".messages.log"), "\n");
}

TEST_F(MessageServer, ClosesAfterAnAnswerWhenTheClientAsks) {
  test::Connection connection;
  std::string body = messageBody("ada", "last");
  ASSERT_TRUE(connection.send("POST /msg HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  test::Response response = test::parseResponse(connection.readResponse(5s));
  EXPECT_EQ(response.body, kReply);
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_TRUE(connection.closedByPeer(5s));
}

// A body that cannot be read costs only its own connection: an error line,
// no answer, nothing stored, and the next client is served.
TEST_F(MessageServer, KeepsServingAfterABodyThatCannotBeRead) {
  struct Case {
    const char* what;
    std::string bytes;
  } const kCases[] = {
      {"announced length not sent",
       "POST /msg HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + messageBody("cut", "short")},
      {"broken chunk framing",
       "POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + messageBody("cut", "x")},
      {"chunked body cut off", "POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"user"},
  };
  size_t errors = 0;
  for (const Case& c : kCases) {
    test::Connection connection;
    ASSERT_TRUE(connection.send(c.bytes));
    connection.shutdownWrite();
    EXPECT_EQ(connection.readUntilClose(5s), "") << c.what;
    ++errors;
    ASSERT_TRUE(server_->waitForErr(
        [&](const std::string& err) {
          return countOf(err, "Error occured receiving message from client. Err: ") == errors;
        },
        5s))
        << c.what << "\n" << server_->err();
  }
  for (const std::string& line : test::unstampedLines(server_->err())) {
    if (line.find("Error occured") != std::string::npos) {
      EXPECT_THAT(line, MatchesRegex("Error occured receiving message from client\\. Err: [^ ].*"));
    }
  }

  test::Response next = test::parseResponse(test::exchange(test::postMessage(messageBody("next", "fine")), 5s));
  EXPECT_EQ(next.body, kReply);
  EXPECT_TRUE(eventually([] { return test::readFile("next.messages.log") == "fine\n"; }));
  EXPECT_FALSE(test::fileExists("cut.messages.log"));
  EXPECT_THAT(server_->err(), Not(HasSubstr("Username: cut")));
  EXPECT_EQ(server_->wait(0ms), -1);  // still running
}

// 64 connections post 100 messages each for four users at once: every line
// lands whole, once.
TEST_F(MessageServer, StoresEveryMessageUnderLoad) {
  constexpr int kConnections = 64;
  constexpr int kEach = 100;
  const std::string kUsers[] = {"ada", "bo", "cy", "di"};
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int c = 0; c < kConnections; ++c)
    clients.emplace_back([&, c] {
      test::Connection connection;
      const std::string& user = kUsers[c % 4];
      for (int i = 0; i < kEach; ++i) {
        std::string text = "c" + std::to_string(c) + "-m" + std::to_string(i) + "-" + std::string(60, 'x');
        if (!connection.send(test::postMessage(messageBody(user, text)))) return;
        if (test::parseResponse(connection.readResponse(20s)).body == kReply) ++answered;
      }
    });
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, kConnections * kEach);

  auto total = [&] {
    size_t lines = 0;
    for (const std::string& user : kUsers) lines += linesIn(user + ".messages.log");
    return lines;
  };
  ASSERT_TRUE(eventually([&] { return total() == size_t{kConnections * kEach}; }, 30s)) << total();
  std::set<std::string> seen;
  for (int u = 0; u < 4; ++u) {
    std::istringstream in(test::readFile(kUsers[u] + ".messages.log"));
    for (std::string line; std::getline(in, line);) {
      ASSERT_THAT(line, MatchesRegex("c[0-9]+-m[0-9]+-x{60}")) << kUsers[u];
      int connection = std::stoi(line.substr(1));
      EXPECT_EQ(connection % 4, u) << line;  // under its own user
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), size_t{kConnections * kEach});
}

// Every message answered before any of the stopping signals (SIGTERM,
// SIGINT, SIGHUP from a closed terminal, SIGUSR1, SIGUSR2, SIGALRM) is in its
// file when the process has ended, and the process ends by that signal.
class MessageServerSignal : public testing::TestWithParam<int> {};

TEST_P(MessageServerSignal, StoresEveryAnsweredMessageThenEndsByTheSignal) {
  test::ScratchDir dir;
  auto server = test::startServer();
  constexpr int kConnections = 10;
  constexpr int kEach = 100;
  std::vector<std::thread> clients;
  std::atomic<int> answered = 0;
  for (int c = 0; c < kConnections; ++c)
    clients.emplace_back([&, c] {
      test::Connection connection;
      std::string burst;
      for (int i = 0; i < kEach; ++i)
        burst += test::postMessage(messageBody("u" + std::to_string(c % 5), "message " + std::to_string(i)));
      if (!connection.send(burst)) return;  // all at once, answered in order
      for (int i = 0; i < kEach; ++i)
        if (test::parseResponse(connection.readResponse(20s)).body == kReply) ++answered;
    });
  for (auto& client : clients) client.join();
  ASSERT_EQ(answered, kConnections * kEach);
  server->signal(GetParam());
  EXPECT_EQ(server->wait(20s), 128 + GetParam()) << server->err();
  size_t stored = 0;
  for (int u = 0; u < 5; ++u) stored += linesIn("u" + std::to_string(u) + ".messages.log");
  EXPECT_EQ(stored, size_t{kConnections * kEach});
}

// The end waits for storing that is held back: here every storing task
// blocks in opening a FIFO until the test reads it.
TEST_P(MessageServerSignal, WaitsForHeldBackStoringBeforeEnding) {
  test::ScratchDir dir;
  ASSERT_EQ(::mkfifo("held.messages.log", 0644), 0);
  auto server = test::startServer();
  constexpr int kMessages = 1000;
  test::Connection connection;
  std::string burst;
  for (int i = 0; i < kMessages; ++i) burst += test::postMessage(messageBody("held", "line " + std::to_string(i)));
  ASSERT_TRUE(connection.send(burst));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(test::parseResponse(connection.readResponse(10s)).body, kReply) << i;

  server->signal(GetParam());
  EXPECT_EQ(server->wait(300ms), -1) << "ended before storing:\n" << server->err();

  // Read and write ends at once: the reader never sees an end of file
  // between two storing tasks.
  int fifo = ::open("held.messages.log", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::string stored;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       countOf(stored, "\n") < kMessages && std::chrono::steady_clock::now() < deadline;) {
    pollfd ready = {fifo, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fifo, buffer, sizeof buffer);
    if (n > 0) stored.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(server->wait(20s), 128 + GetParam()) << server->err();
  ::close(fifo);
  EXPECT_EQ(countOf(stored, "\n"), size_t{kMessages});
  for (int i : {0, 499, 999}) EXPECT_THAT(stored, HasSubstr("line " + std::to_string(i) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Signals, MessageServerSignal, testing::ValuesIn(test::kStoppingSignals),
                         test::signalTestName);

// A server started with a stopping signal other than SIGINT and SIGTERM
// ignored, as `nohup` ignores SIGHUP, keeps ignoring it: closing the
// terminal ends nothing. SIGTERM still ends it by that signal.
TEST(MessageServerSignalEnd, SignalsIgnoredAtStartStayIgnored) {
  test::ScratchDir dir;
  test::Child server(
      {"/bin/sh", "-c", std::string("trap '' HUP USR1 USR2 ALRM; exec ") + test::vornBinary() + " --server"});
  ASSERT_TRUE(test::waitForPort());
  for (int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    server.signal(signal);
    EXPECT_EQ(test::parseResponse(test::exchange(test::postMessage(messageBody("kept", "m")), 5s)).body, kReply)
        << "after " << ::sigabbrev_np(signal);
  }
  EXPECT_EQ(server.wait(0ms), -1) << server.err();
  EXPECT_TRUE(eventually([] { return test::readFile("kept.messages.log") == "m\nm\nm\nm\n"; }));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(20s), 128 + SIGTERM) << server.err();
}

// SIGQUIT keeps its meaning: the process ends at once, by that signal, even
// while storing is held back (as in the test above).
TEST(MessageServerSignalEnd, SigquitEndsAtOnceEvenWithStoringHeldBack) {
  test::ScratchDir dir;
  // No core file in the scratch directory, whatever the limit was.
  rlimit no_core = {0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  ASSERT_EQ(::mkfifo("held.messages.log", 0644), 0);
  auto server = test::startServer();
  test::Connection connection;
  ASSERT_TRUE(connection.send(test::postMessage(messageBody("held", "line"))));
  ASSERT_EQ(test::parseResponse(connection.readResponse(10s)).body, kReply);

  server->signal(SIGQUIT);
  EXPECT_EQ(server->wait(10s), 128 + SIGQUIT) << server->err();
}

// A loop that runs dry looks for its client's next request a little while
// before it sleeps. Once the client goes quiet, the server takes no CPU
// time, though the connection stays open.
TEST_F(MessageServer, TakesNoCpuTimeOnceItsClientGoesQuiet) {
  test::Connection connection;
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(connection.send(test::postMessage(messageBody("ada", "x"))));
    ASSERT_EQ(test::parseResponse(connection.readResponse(5s)).body, kReply);
  }
  ASSERT_TRUE(eventually([&] { return linesIn("ada.messages.log") == kMessages; }));
  std::this_thread::sleep_for(50ms);
  const auto before = test::cpuTime(server_->pid());
  ASSERT_GT(before, 0ns) << "no CPU time to be read for the server's threads";
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(test::cpuTime(server_->pid()) - before, 50ms);
}

// Where the loops keep up, they store their own messages between passes:
// a client that posts and waits for each reply wakes no storing thread. A
// process that may run on one CPU only leaves storing to those threads.
// A console that cannot take a pass's lines at once has the storing threads
// woken before the loop waits for it; a file and the null device never make
// it wait. The client posts again only once its message is in the file: a
// request already there when the loop comes to store goes first, and then a
// thread is woken to store, which a loop slowed down or kept from its CPU for
// a moment (a sanitizer, a busy machine) would otherwise show.
TEST(MessageServerStoring, AClientPostingInTurnWakesNoStoringThread) {
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "on one CPU the storing threads store everything";
  for (const char* console : {"console", "/dev/null"}) {
    SCOPED_TRACE(console);
    test::ScratchDir dir;
    int err = ::open(console, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    pid_t pid = test::spawnVorn({"--server"}, err);
    ::close(err);
    ASSERT_GT(pid, 0);
    struct Reap {
      pid_t pid;
      ~Reap() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reap{pid};
    ASSERT_TRUE(test::waitForPort());
    test::Connection connection;
    auto post = [&] {
      ASSERT_TRUE(connection.send(test::postMessage(messageBody("ada", "x"))));
      ASSERT_EQ(test::parseResponse(connection.readResponse(5s)).body, kReply);
    };
    post();
    ASSERT_TRUE(eventually([&] { return linesIn("ada.messages.log") == 1; }));
    const long before = test::waitsOfNamedThreads(pid, "vorn-storing");
    ASSERT_GT(before, 0) << "no storing thread to be seen";
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) {
      post();
      ASSERT_TRUE(eventually([&] { return linesIn("ada.messages.log") == static_cast<std::size_t>(i) + 2; }));
    }
    EXPECT_LT(test::waitsOfNamedThreads(pid, "vorn-storing") - before, kMessages / 10);
  }
}

// A connection that sends nothing, or only part of a head, holds up nobody.
TEST_F(MessageServer, AnIdleConnectionDelaysNobody) {
  std::vector<std::unique_ptr<test::Connection>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<test::Connection>());
  ASSERT_TRUE(idle[0]->send("POST /msg HTTP/1.1\r\nHost: a\r\nContent-Len"));
  ASSERT_TRUE(idle[1]->send(test::postMessage(messageBody("slow", "x")).substr(0, 70)));
  for (int i = 0; i < 20; ++i) {
    auto started = std::chrono::steady_clock::now();
    test::Response response = test::parseResponse(test::exchange(test::postMessage(messageBody("busy", "x")), 5s));
    EXPECT_EQ(response.body, kReply);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  // The idle ones are still open and still served.
  ASSERT_TRUE(idle[5]->send(request("GET", "/")));
  EXPECT_EQ(test::parseResponse(idle[5]->readResponse(5s)).status, 404);
}

TEST(MessageServerStart, TakenPortGivesTheTwoLinesAndTheFatalLine) {
  test::ScratchDir dir;
  int taken = test::listenOn("0.0.0.0", 6969);
  ASSERT_GE(taken, 0);

  test::RunResult result = test::runVorn({"--server"});
  ::close(taken);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(test::unstampedLines(result.err), ElementsAre("Starting message server on port: 6969",
                                                 "Waiting for incoming messages...",
                                                 "listen tcp :6969: bind: address already in use"));
  EXPECT_THAT(result.err, MatchesRegex("([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]*\n){3}"));
}

// IPv6 clients reach the same listener.
TEST_F(MessageServer, ServesIpv6Clients) {
  test::Connection connection(6969, "::1");
  if (!connection.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(connection.send(test::postMessage(messageBody("six", "v6"))));
  EXPECT_EQ(test::parseResponse(connection.readResponse(5s)).body, kReply);
  EXPECT_TRUE(eventually([] { return test::readFile("six.messages.log") == "v6\n"; }));
}

// A FIFO in the working directory whose reader goes away while a line is
// being written: that write fails with an error line, and the server goes on.
TEST_F(MessageServer, AFifoWhoseReaderLeavesCostsOnlyThatLine) {
  ASSERT_EQ(::mkfifo("pipe.messages.log", 0644), 0);
  int reader = ::open("pipe.messages.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // More than a pipe holds, so the write is still going on when the reader
  // closes.
  const std::string kLong(512 * 1024, 'p');
  EXPECT_EQ(test::parseResponse(test::exchange(test::postMessage(messageBody("pipe", kLong)), 5s)).body, kReply);
  pollfd ready = {reader, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the line never reached the FIFO";
  ::close(reader);

  EXPECT_TRUE(server_->waitForErr("write pipe.messages.log: Broken pipe\n", 10s)) << server_->err();
  EXPECT_EQ(server_->wait(0ms), -1) << server_->err();
  EXPECT_EQ(test::parseResponse(test::exchange(test::postMessage(messageBody("after", "fine")), 5s)).body, kReply);
  EXPECT_TRUE(eventually([] { return test::readFile("after.messages.log") == "fine\n"; }));
}

// Standard error whose reader has gone (say `vorn --server 2>&1 | head -1`):
// the lines are lost, and the server goes on serving and storing.
TEST(MessageServerConsole, AGoneReaderOfStandardErrorEndsNothing) {
  test::ScratchDir dir;
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // SIGPIPE at its default, whatever ours is.
  pid_t pid = test::spawnVorn({"--server"}, err[1]);
  ::close(err[1]);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::waitForPort());
  ::close(err[0]);  // the reader goes; every further line meets a broken pipe

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(test::parseResponse(test::exchange(test::postMessage(messageBody("quiet", "m")), 5s)).body, kReply)
        << i;
  EXPECT_TRUE(eventually([] { return test::readFile("quiet.messages.log") == "m\nm\nm\n"; }));
  int status = 0;
  pid_t ended = ::waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(ended, 0) << "the server ended with status " << status;
  if (ended != 0) return;
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A thread that the system refuses at start-up, whether one that stores or
// one that serves connections, gives the fatal line after the two start-up
// lines. The server runs under a user id of its own with a limit on its
// number of threads, pinned to the CPUs it needs. The storing threads start
// first, so the very first thread is always a storing one, on any number of
// CPUs. Only pinned to three CPUs does the server want a second storing
// thread, and then two more event-loop threads beside the main one; with
// fewer CPUs those cases cannot arise.
struct RefusedThreadCase {
  const char* name;
  const char* which;
  int threads;       // the limit, the main thread included
  size_t cpus_needed;
};

void PrintTo(const RefusedThreadCase& c, std::ostream* out) { *out << c.which << " (limit " << c.threads << ")"; }

class MessageServerRefusedThread : public testing::TestWithParam<RefusedThreadCase> {};

TEST_P(MessageServerRefusedThread, IsTheFatalLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user id";
  for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit", "/usr/bin/taskset"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE && usable.size() < GetParam().cpus_needed; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) usable.push_back(cpu);
  if (usable.size() < GetParam().cpus_needed) GTEST_SKIP() << "fewer than " << GetParam().cpus_needed << " CPUs";
  std::string pinned;
  for (int cpu : usable) pinned += (pinned.empty() ? "" : ",") + std::to_string(cpu);

  test::ScratchDir dir;
  // A user id that no other process has, so the limit counts only ours.
  std::string uid = std::to_string(3000000 + ::getpid() % 1000000);
  test::RunOptions options;
  options.timeout = 10s;
  test::RunResult result = test::run(
      {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "/usr/bin/prlimit",
       "--nproc=" + std::to_string(GetParam().threads), "/usr/bin/taskset", "-c", pinned,
       test::vornBinary(), "--server"},
      options);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(test::unstampedLines(result.err), ElementsAre("Starting message server on port: 6969",
                                                 "Waiting for incoming messages...",
                                                 "http: Resource temporarily unavailable"));
}

INSTANTIATE_TEST_SUITE_P(Start, MessageServerRefusedThread,
                         testing::Values(RefusedThreadCase{"FirstStoringThread", "first storing thread", 1, 1},
                                         RefusedThreadCase{"StoringThread", "second storing thread", 2, 3},
                                         RefusedThreadCase{"EventLoopThread", "second event-loop thread", 4, 3}),
                         [](const testing::TestParamInfo<RefusedThreadCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

// The console lines of an event loop are gathered and written once per pass,
// and a reply must not overtake them: when a client has its reply, the
// receipt line of its message is on the console. The server is pinned to one
// CPU, so that one event loop serves everyone, kept busy by a client that
// posts pipelined messages, and its console goes to a file that the test
// reads as soon as each reply is in.
TEST(MessageServerConsole, AReplyNeverOvertakesTheLinesLoggedBeforeIt) {
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &cpus)) ++cpu;
  test::ScratchDir dir;
  test::Child server({"/bin/sh", "-c",
                      "exec /usr/bin/taskset -c " + std::to_string(cpu) + " " + test::vornBinary() +
                          " --server 2>console.log"});
  ASSERT_TRUE(test::waitForPort());

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    test::Connection connection;
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += test::postMessage(messageBody("busy", "m"));
    while (!stop && connection.send(burst))
      for (int i = 0; i < 100; ++i)
        if (connection.readResponse(5s).empty()) return;
  });
  // Each probe's line comes after the one before it, so only what the
  // console gained since then is read: the busy client makes it megabytes
  // long, and reading it whole at every probe made the test quadratic, a
  // matter of minutes on busy CPUs.
  size_t seen = 0;  // where the last probe's line ends in console.log
  int overtaken = 0;
  for (int i = 0; i < 300; ++i) {
    std::string name = "probe" + std::to_string(i);
    test::Connection probe;
    ASSERT_TRUE(probe.send(test::postMessage(messageBody(name, "m"))));
    ASSERT_EQ(test::parseResponse(probe.readResponse(5s)).body, kReply);
    const std::string line = "Username: " + name + "\n";
    size_t at = test::readFileFrom("console.log", seen).find(line);
    if (at == std::string::npos)
      ++overtaken;
    else
      seen += at + line.size();
  }
  stop = true;
  busy.join();
  EXPECT_EQ(overtaken, 0) << "replies that arrived before their receipt line, of 300";
}
