// The message server against clients and conditions that try to break it,
// through the real binary: request shapes that once crashed it, a head the
// parser takes only after a rewrite, a shortage of descriptors, a full disk.
// Run on the debug build too, where Beast's own assertions are on.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "server/storing_queue.h"
#include "test/support/count_of.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/http_pieces.h"
#include "test/support/pinned_server.h"
#include "test/support/proc.h"
#include "test/support/process.h"
#include "test/support/small_file_system.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

const std::string& kReply = test::kSuccessReply;

using test::chunk;

std::string chunkedHead(const std::string& target, const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost:6969\r\nTransfer-Encoding: chunked\r\n" + extra_headers +
         "\r\n";
}

// Posts on a fresh connection until the server answers with success or the
// time is up: a server that is backing off its accepts answers late.
bool postSucceeds(const std::string& body, std::chrono::milliseconds timeout = 10s) {
  return test::eventually(
      [&] { return test::parseResponse(test::exchange(test::postMessage(body), 2s)).body == kReply; }, timeout);
}

class HostileClient : public testing::Test {
 protected:
  void SetUp() override { server_ = test::startServer(); }

  test::ScratchDir dir_;
  std::unique_ptr<test::Child> server_;
};

// Trailer fields used to be appended to the text that the request's method
// and target were views into; a long target and a long trailer moved that
// text and the answer read freed memory, ending the server and every
// connection it held.
TEST_F(HostileClient, TrailersBehindALongTargetCostNothing) {
  test::Connection bystander;
  ASSERT_TRUE(bystander.connected());
  std::string request = chunkedHead("/msg?" + std::string(140000, 'q')) +
                        chunk(R"({"username":"ada","message":"trailing"})") + "0\r\n" + "X-Trailer: " +
                        std::string(1000, 't') + "\r\n\r\n";
  test::Connection connection;
  ASSERT_TRUE(connection.send(request + request));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).body, kReply);
  ASSERT_TRUE(bystander.send(test::postMessage(R"({"username":"ada","message":"after"})")));
  EXPECT_EQ(test::parseResponse(bystander.readResponse(10s)).body, kReply);
  EXPECT_TRUE(test::eventually([] { return test::readFile("ada.messages.log") == "trailing\ntrailing\nafter\n"; }))
      << test::readFile("ada.messages.log");
  EXPECT_EQ(server_->wait(0ms), -1);
}

// Trailers are not fields of the request: an Expect among them asks for
// nothing, and they are not looked at.
TEST_F(HostileClient, TrailersAreNotHeaderFields) {
  test::Connection connection;
  ASSERT_TRUE(connection.send(chunkedHead("/msg") + chunk(R"({"username":"ada","message":"x"})") +
                              "0\r\nExpect: nonsense\r\nHost: a\r\nHost: b\r\n\r\n"));
  EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).body, kReply);
}

// A body is taken as it arrives, but a chunk line or a trailer section has
// to be whole before the parser takes it: one that never ends is cut off at
// the head limit instead of growing without bound.
TEST_F(HostileClient, AChunkLineThatNeverEndsCostsOnlyItsConnection) {
  const std::string kError = "Error occured receiving message from client. Err: header limit exceeded\n";
  size_t cut_off = 0;
  for (const std::string& endless : {"1;" + std::string(2 << 20, 'e'), "0\r\nX-Trailer: " + std::string(2 << 20, 't')}) {
    test::Connection connection;
    connection.send(chunkedHead("/msg") + endless);  // the server may close before it is all sent
    EXPECT_TRUE(connection.closedByPeer(10s));
    ++cut_off;
    EXPECT_TRUE(server_->waitForErr([&](const std::string& err) { return test::countOf(err, kError) == cut_off; }))
        << server_->err();
  }
  EXPECT_TRUE(postSucceeds(R"({"username":"ada","message":"after"})"));
}

// Answers come faster than a client with a small window reads them: once the
// system's send buffer is full, an answer goes out in part at the end of its
// pass and the rest as the client reads. Each arrives whole, in order, and
// the connection goes on serving.
TEST_F(HostileClient, AnswersTheSocketCannotTakeAtOnceArriveWhole) {
  std::unique_ptr<test::Connection> connection = test::Connection::withSmallWindow(4096);
  ASSERT_TRUE(connection->connected());
  std::vector<std::string> paths;
  std::string requests;
  for (int i = 0; i < 10; ++i) {
    paths.push_back("/" + std::to_string(i) + std::string(900000, 'p'));
    requests += "GET /" + paths.back() + " HTTP/1.1\r\nHost: a\r\n\r\n";  // redirected to the one slash
  }
  requests += test::postMessage(R"({"username":"ada","message":"after"})");
  // The server reads on only as its answers go out, so the requests are sent
  // while the answers are read.
  std::thread sender([&] { connection->send(requests); });
  for (const std::string& path : paths) {
    test::Response redirect = test::parseResponse(connection->readResponse(30s));
    EXPECT_EQ(redirect.status, 301);
    EXPECT_TRUE(redirect.header("Location") == path) << "a Location of " << redirect.header("Location").size() << " bytes";
  }
  EXPECT_EQ(test::parseResponse(connection->readResponse(30s)).body, kReply);
  sender.join();
  EXPECT_TRUE(test::eventually([] { return test::readFile("ada.messages.log") == "after\n"; }));
}

struct Pieces {
  const char* what;
  std::vector<std::string> pieces;  // each reaches the server in a read of its own
  std::string file;                 // where the message goes
  std::string stored;               // what that file holds afterwards
};

void PrintTo(const Pieces& c, std::ostream* out) { *out << c.what; }

class HostileClientPieces : public HostileClient, public testing::WithParamInterface<Pieces> {};

// Beast 1.81 asserts when the last chunk comes as "0\r\n", "\r", "\n" in
// separate reads; with assertions on (the debug build) that ended the server.
TEST_P(HostileClientPieces, AreReadAsOneRequest) {
  test::Connection connection;
  ASSERT_TRUE(connection.connected());
  for (const std::string& piece : GetParam().pieces) {
    ASSERT_TRUE(connection.send(piece));
    ASSERT_TRUE(connection.waitUntilPeerHasRead()) << "the server did not read a piece";
  }
  EXPECT_EQ(test::parseResponse(connection.readResponse(10s)).body, kReply) << server_->err();
  EXPECT_TRUE(test::eventually([&] { return test::readFile(GetParam().file) == GetParam().stored; }))
      << test::readFile(GetParam().file);
  EXPECT_EQ(server_->wait(0ms), -1);
}

const std::string kAda = R"({"username":"ada","message":"split"})";

INSTANTIATE_TEST_SUITE_P(
    Split, HostileClientPieces,
    testing::Values(
        // An empty body decodes to no username: its line goes to ".messages.log".
        Pieces{"empty body, last chunk line then CR then LF",
               {chunkedHead("/msg"), "0\r\n", "\r", "\n"}, ".messages.log", "\n"},
        Pieces{"empty body with the head, then CR, then LF", {chunkedHead("/msg") + "0\r\n", "\r", "\n"},
               ".messages.log", "\n"},
        Pieces{"last chunk a byte at a time", {chunkedHead("/msg"), "0", "\r", "\n", "\r", "\n"}, ".messages.log",
               "\n"},
        Pieces{"a chunk, then the last one split", {chunkedHead("/msg") + chunk(kAda), "0\r\n", "\r", "\n"},
               "ada.messages.log", "split\n"},
        Pieces{"a chunk and its CRLF apart", {chunkedHead("/msg") + "24\r\n" + kAda, "\r", "\n0\r\n", "\r\n"},
               "ada.messages.log", "split\n"},
        Pieces{"trailer split", {chunkedHead("/msg") + chunk(kAda) + "0\r\n", "X: 1", "\r\n", "\r", "\n"},
               "ada.messages.log", "split\n"}),
    [](const testing::TestParamInfo<Pieces>& info) { return "Case" + std::to_string(info.index); });

struct ConnectionValue {
  const char* value;
  bool keeps_open;  // after an HTTP/1.1 request
};
constexpr bool kKeepsOpen = true, kCloses = false;

class HostileClientConnection : public HostileClient, public testing::WithParamInterface<ConnectionValue> {};

// Connection values that are no list of tokens are served: a "close" among
// their words closes, as in a list.
TEST_P(HostileClientConnection, ValueThatIsNoTokenListIsServed) {
  for (const char* name : {"Connection", "Proxy-Connection"}) {
    test::Connection connection;
    std::string body = R"({"username":"ada","message":"m"})";
    ASSERT_TRUE(connection.send("POST /msg HTTP/1.1\r\nHost: a\r\n" + std::string(name) + ": " + GetParam().value +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    test::Response response = test::parseResponse(connection.readResponse(10s));
    EXPECT_EQ(response.status, 200) << name << ": " << GetParam().value;
    EXPECT_EQ(response.body, kReply);
    if (GetParam().keeps_open) {
      EXPECT_FALSE(response.hasHeader("Connection"));
      EXPECT_FALSE(connection.closedByPeer(200ms)) << name << ": " << GetParam().value;
    } else if (std::string(name) == "Connection") {
      EXPECT_EQ(response.header("Connection"), "close");
      EXPECT_TRUE(connection.closedByPeer(5s));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Values, HostileClientConnection,
                         testing::Values(ConnectionValue{"a b", kKeepsOpen}, ConnectionValue{" x  y ", kKeepsOpen},
                                         ConnectionValue{"keep-alive (x)", kKeepsOpen},
                                         ConnectionValue{"\"quoted\"", kKeepsOpen}, ConnectionValue{"close x", kCloses},
                                         ConnectionValue{"x, CLOSE/1", kCloses}),
                         [](const testing::TestParamInfo<ConnectionValue>& info) {
                           return "Case" + std::to_string(info.index);
                         });

TEST_F(HostileClient, ConnectionValueWithAControlByteIsStillRefused) {
  test::Connection connection;
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: a\x01 b\r\n\r\n"));
  EXPECT_THAT(connection.readUntilClose(5s), StartsWith("HTTP/1.1 400 Bad Request: invalid header value\r\n"));
}

// The descriptor limit that leaves a process exactly `free` descriptors more
// than it holds now, from its descriptor table in /proc: new descriptors take
// the lowest free numbers.
rlim_t limitLeavingFree(pid_t pid, int free) {
  std::set<int> open;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
  ::closedir(dir);
  int fd = 0;
  for (int left = free; left > 0; ++fd)
    if (!open.count(fd)) --left;
  return static_cast<rlim_t>(fd);
}

class HostileClientShortage : public HostileClient, public testing::WithParamInterface<int> {};

// The descriptors of an event loop were made on its first connection, which
// under a shortage threw out of the loop with other threads still running:
// the server aborted. A shortage now costs connections only, and passes. The
// limit leaves the server a few descriptors more than it holds.
TEST_P(HostileClientShortage, EndsNothing) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one event loop has nothing to make later";
  rlimit old_limit;
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &old_limit), 0);
  rlimit low{limitLeavingFree(server_->pid(), GetParam()), old_limit.rlim_max};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  {
    // Descriptors below the highest may be free as well: connect until the
    // server runs out.
    std::vector<std::unique_ptr<test::Connection>> held;
    while (held.size() < 500 && server_->wait(0ms) == -1 && !server_->waitForErr("http: Accept error: ", 20ms))
      held.push_back(std::make_unique<test::Connection>());
    ASSERT_THAT(server_->err(), HasSubstr("http: Accept error: "));
  }
  EXPECT_TRUE(postSucceeds(R"({"username":"ada","message":"after the shortage"})")) << server_->err();
  EXPECT_EQ(server_->wait(0ms), -1) << server_->err();
  EXPECT_THAT(server_->err(), Not(HasSubstr("terminate")));
  EXPECT_TRUE(test::eventually([] { return test::readFile("ada.messages.log") == "after the shortage\n"; }));
}

INSTANTIATE_TEST_SUITE_P(Above, HostileClientShortage, testing::Values(2, 5, 9));

// With every descriptor held by idle connections, a message answered on one
// of them used to be lost: its file could not be opened. The storing thread's
// descriptor in reserve opens it.
TEST(HostileClients, MessagesAnsweredWhileIdleClientsHoldEveryDescriptorAreStored) {
  test::ScratchDir dir;
  std::unique_ptr<test::Child> server_process = test::startServerWithDescriptorLimit(64);
  if (!server_process) GTEST_SKIP() << "no prlimit to lower the descriptor limit";
  test::Child& server = *server_process;
  auto first = std::make_unique<test::Connection>();
  ASSERT_TRUE(first->connected());
  std::vector<std::unique_ptr<test::Connection>> held;
  for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<test::Connection>());
  ASSERT_TRUE(server.waitForErr("http: Accept error: ")) << server.err();
  for (int i = 0; i < 3; ++i) {
    std::string text = "held " + std::to_string(i);
    ASSERT_TRUE(first->send(test::postMessage(R"({"username":"held","message":")" + text + "\"}")));
    ASSERT_EQ(test::parseResponse(first->readResponse(10s)).body, kReply);
  }
  // One connection's messages to one file are stored in the order sent.
  EXPECT_TRUE(test::eventually([] { return test::readFile("held.messages.log") == "held 0\nheld 1\nheld 2\n"; }))
      << test::readFile("held.messages.log") << server.err();
  EXPECT_THAT(server.err(), Not(HasSubstr("Too many open files\n")));
}

// The accept loop, retrying while connections waited in its backlog, could
// take the descriptor that a storing thread freed between closing a file it
// had opened with its reserve and taking the reserve back: the next message
// of that thread under the shortage was lost. Here the window is held open:
// held.messages.log is a FIFO whose pipe the test keeps full, so the thread
// storing "held 0" waits in its write, while the other storing thread has
// given up its reserve for a FIFO no one reads and waits in that open. The
// test then lets the write finish and has the server accept again (it closes
// an idle client). Pinned to three CPUs the server has two storing threads.
TEST(HostileClients, AnAcceptNeverTakesTheNumberOfAStoringThreadsReserve) {
  if (!test::fileExists("/usr/bin/prlimit") || !test::fileExists(test::kTaskset)) GTEST_SKIP() << "no prlimit or taskset";
  std::vector<int> cpus = test::usableCpus(3);
  if (cpus.size() < 3) GTEST_SKIP() << "one storing thread: no other to hold the window open";
  test::ScratchDir dir;
  std::string other = "other";
  while (StoringQueue::ringFor(other, 2) == StoringQueue::ringFor("held", 2)) other += "r";
  ASSERT_EQ(::mkfifo("held.messages.log", 0644), 0);
  ASSERT_EQ(::mkfifo((other + ".messages.log").c_str(), 0644), 0);
  int held_file = ::open("held.messages.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int stuffing = ::open("held.messages.log", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_TRUE(held_file >= 0 && stuffing >= 0);
  std::size_t stuffed = test::fillPipe(stuffing);
  auto readHeld = [&, read = std::string()](const std::string& line) mutable {
    return test::eventually([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(held_file, buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<std::size_t>(n));
      return read.size() > stuffed && read.find(line, stuffed) != std::string::npos;
    });
  };

  std::string list = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) + "," + std::to_string(cpus[2]);
  test::Child server({test::kTaskset, "-c", list, "/usr/bin/prlimit", "--nofile=64", test::vornBinary(), "--server"});
  ASSERT_TRUE(server.waitForErr("Waiting for incoming messages...\n") && test::waitForPort()) << server.err();
  test::Connection first, second;
  ASSERT_TRUE(first.connected() && second.connected());
  std::deque<std::unique_ptr<test::Connection>> held;
  for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<test::Connection>());
  ASSERT_TRUE(server.waitForErr("http: Accept error: ")) << server.err();
  auto post = [](test::Connection& connection, const std::string& user, const std::string& text) {
    return connection.send(test::postMessage(test::messageBody(user, text))) &&
           test::parseResponse(connection.readResponse(10s)).body == kReply;
  };

  ASSERT_TRUE(post(first, "held", "held 0"));
  ASSERT_TRUE(test::eventually([&] { return test::threadsInSystemCall(server.pid(), SYS_writev) == 1; }))
      << "the write of held 0 does not wait";
  ASSERT_TRUE(post(second, other, "other 0"));
  ASSERT_TRUE(test::eventually([&] { return test::threadsInSystemCall(server.pid(), SYS_openat) == 1; }))
      << "the open of " << other << " does not wait";
  ASSERT_TRUE(readHeld("held 0\n"));
  // An idle client goes: the server accepts again at once, and again until
  // it runs out, which it logs. An accept that waits for the storing thread
  // logs nothing until that thread is done.
  auto retries = [](const std::string& err) { return test::countOf(err, "retrying in 5ms"); };
  std::size_t retried = retries(server.err());
  held.pop_front();
  server.waitForErr([&](const std::string& err) { return retries(err) > retried; }, 1s);

  int other_file = ::open((other + ".messages.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other_file, 0);
  ASSERT_TRUE(post(first, "held", "held 1"));
  EXPECT_TRUE(readHeld("held 1\n")) << server.err();
  EXPECT_THAT(server.err(), Not(HasSubstr("Too many open files\n")));
  ::close(other_file);
  ::close(stuffing);
  ::close(held_file);
}

// A line written only in part on a full disk stays; once there is room, the
// next message of that file starts on a line of its own instead of joining
// the fragment.
TEST(HostileConditions, AMessageAfterAFragmentStartsOnALineOfItsOwn) {
  test::ScratchDir dir;
  std::string reason = test::mountSmallFileSystem(dir.path());
  if (!reason.empty()) GTEST_SKIP() << reason;
  test::Unmount unmount{dir.path()};
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);  // into the new file system
  test::writeFile("ada.messages.log", "before\n");
  int filler = test::fillFileSystem(4096);
  ASSERT_GE(filler, 0);
  auto server = test::startServer();

  std::string long_text(20000, 'x');
  // One try each: a post sent again would be stored twice.
  ASSERT_EQ(test::parseResponse(test::exchange(test::postMessage(R"({"username":"ada","message":")" + long_text + "\"}"), 20s)).body,
            kReply);
  ASSERT_TRUE(server->waitForErr("write ada.messages.log: No space left on device\n")) << server->err();
  std::string fragment = test::readFile("ada.messages.log");
  ASSERT_GT(fragment.size(), std::string("before\n").size());
  ASSERT_LT(fragment.size(), std::string("before\n").size() + long_text.size());

  ::close(filler);
  ASSERT_EQ(::unlink("filler"), 0);
  // Messages stored at the same time: the first closes the fragment, and no
  // other joins it.
  std::vector<std::thread> posters;
  std::multiset<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    std::string text = "next " + std::to_string(i);
    sent.insert(text);
    posters.emplace_back([text] {
      EXPECT_EQ(test::parseResponse(test::exchange(test::postMessage(R"({"username":"ada","message":")" + text + "\"}"), 20s)).body,
                kReply);
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(test::eventually([&] { return test::linesAfterFragment("ada.messages.log", fragment) == sent; }))
      << test::readFile("ada.messages.log").substr(fragment.size());
  // Only the failed write is reported.
  std::string err = server->err();
  EXPECT_EQ(err.find("No space left"), err.rfind("No space left")) << err;
}

}  // namespace

namespace {

// A message as large as memory allows was held twice while it was taken in:
// the body as it grew, and its decoded text beside it. A body of announced
// length now costs about its size once.
TEST_F(HostileClient, ALargeBodyIsHeldOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the server's";
#endif
  constexpr std::size_t kText = 128 << 20;
  std::string head = R"({"username":"big","message":")", tail = R"("})";
  long before = test::statusBytes(server_->pid(), "VmRSS:");
  test::Connection connection;
  ASSERT_TRUE(connection.send("POST /msg HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                              std::to_string(head.size() + kText + tail.size()) + "\r\n\r\n" + head));
  std::string piece(1 << 20, 'x');
  for (std::size_t sent = 0; sent < kText; sent += piece.size()) ASSERT_TRUE(connection.send(piece));
  ASSERT_TRUE(connection.send(tail));
  EXPECT_EQ(test::parseResponse(connection.readResponse(30s)).body, kReply);
  ASSERT_TRUE(test::eventually(
      [&] {
        std::error_code missing;
        return std::filesystem::file_size("big.messages.log", missing) == kText + 1;
      },
      30s));
  long peak = test::statusBytes(server_->pid(), "VmHWM:");
  EXPECT_LT(peak - before, static_cast<long>(kText + kText / 4)) << "peak growth " << (peak - before) / 1048576 << " MiB";
}

}  // namespace
