// The server on a listening socket that a service manager hands over
// (LISTEN_PID, LISTEN_FDS, descriptor 3), through the real binary. The test
// plays the service manager: it holds the socket, as systemd does for
// vorn.socket, and starts servers on it.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/fake_http.h"
#include "test/support/http_pieces.h"
#include "test/support/process.h"
#include "test/support/socket_unit.h"
#include "test/support/stamps.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

const std::string kWaiting = "Waiting for incoming messages...\n";
const std::string kStartLines = "Starting message server on port: 6969\n" + kWaiting;
const std::string kReceipt = "Received new message from client! Username: ";

using test::messageBody;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool answersAMessage(const std::string& username, const std::string& text, const std::string& address = "127.0.0.1") {
  test::Connection connection(6969, address);
  return connection.send(test::postMessage(messageBody(username, text))) &&
         test::parseResponse(connection.readResponse(10s)).body == test::kSuccessReply;
}

// The descriptor flags of the server's descriptor 3, as /proc tells them.
std::string descriptor3Flags(pid_t pid) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/3");
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("flags:")) return line.substr(line.find_first_not_of(" \t", 6));
  return "";
}

TEST(MessageServerSocketActivation, ServesOnTheHandedOverSocketOverIpv4AndIpv6) {
  test::ScratchDir dir;
  Descriptor listener(test::socketUnitListener());
  ASSERT_GE(listener.get(), 0);
  auto server = test::startOnHandedOverSocket(listener.get());
  ASSERT_TRUE(server->waitForErr(kWaiting)) << server->err();
  // The port is held by the test, so a server that bound a socket of its own
  // would have ended with "address already in use".
  EXPECT_TRUE(answersAMessage("taken", "over v4"));
  bool ipv6 = test::Connection(6969, "::1").connected();
  if (ipv6) {
    EXPECT_TRUE(answersAMessage("taken", "over v6", "::1"));
  }
  EXPECT_TRUE(test::eventually([] { return test::readFile("taken.messages.log").starts_with("over v4\n"); }));
  // Close-on-exec: octal flags with O_CLOEXEC (02000000) set.
  std::string flags = descriptor3Flags(server->pid());
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << flags;
  const std::string expected = kStartLines + kReceipt + "taken\n" + (ipv6 ? kReceipt + "taken\n" : "");
  server->waitForErr([&](const std::string& err) { return test::withoutStamps(err) == expected; });
  EXPECT_EQ(test::withoutStamps(server->err()), expected);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(20s), 128 + SIGTERM) << server->err();
}

// A client that connects while no server runs waits in the socket's backlog
// and is answered by the next server; nothing is refused.
TEST(MessageServerSocketActivation, AClientQueuedBetweenTwoServersIsAnsweredByTheNext) {
  test::ScratchDir dir;
  Descriptor listener(test::socketUnitListener());
  ASSERT_GE(listener.get(), 0);
  auto first = test::startOnHandedOverSocket(listener.get());
  ASSERT_TRUE(first->waitForErr(kWaiting)) << first->err();
  EXPECT_TRUE(answersAMessage("queued", "first"));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(20s), 128 + SIGTERM) << first->err();

  test::Connection waiting;
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send(test::postMessage(messageBody("queued", "between"))));
  auto second = test::startOnHandedOverSocket(listener.get());
  EXPECT_EQ(test::parseResponse(waiting.readResponse(10s)).body, test::kSuccessReply) << second->err();
  EXPECT_TRUE(test::eventually([] { return test::readFile("queued.messages.log") == "first\nbetween\n"; }));
}

// Without the variables, or with LISTEN_PID naming another process, the
// server opens its own listener on 6969, as outside systemd; descriptor 3
// (a listener on another port here) is left alone.
struct NotForUsCase {
  const char* name;
  std::vector<std::string> env;
};

void PrintTo(const NotForUsCase& c, std::ostream* out) { *out << c.name; }

class MessageServerNotActivated : public testing::TestWithParam<NotForUsCase> {};

TEST_P(MessageServerNotActivated, OpensItsOwnListener) {
  test::ScratchDir dir;
  int other_port = 0;
  Descriptor other(test::listenOn("127.0.0.1", 0, other_port));
  ASSERT_GE(other.get(), 0);
  test::RunOptions options;
  options.descriptor3 = other.get();
  options.env = GetParam().env;
  test::Child server({test::vornBinary(), "--server"}, options);
  ASSERT_TRUE(test::waitForPort()) << server.err();
  EXPECT_TRUE(answersAMessage("own", "listener"));
  EXPECT_TRUE(test::eventually([] { return test::readFile("own.messages.log") == "listener\n"; }));
  // Still the test's own: a connection there waits unaccepted.
  test::Connection queued(other_port);
  ASSERT_TRUE(queued.connected());
  ASSERT_TRUE(queued.send(test::postMessage(messageBody("other", "x"))));
  EXPECT_EQ(queued.readResponse(300ms), "");
  const std::string expected = kStartLines + kReceipt + "own\n";
  server.waitForErr([&](const std::string& err) { return test::withoutStamps(err) == expected; });
  EXPECT_EQ(test::withoutStamps(server.err()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageServerNotActivated,
    testing::Values(NotForUsCase{"NoVariables", {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}},
                    NotForUsCase{"OnlyListenFds", {"LISTEN_PID", "LISTEN_FDS=1"}},
                    NotForUsCase{"ListenPidOfAnotherProcess", {"LISTEN_PID=1", "LISTEN_FDS=1"}}),
    [](const testing::TestParamInfo<NotForUsCase>& info) { return std::string(info.param.name); });

// LISTEN_PID of another process changes nothing, not even the fatal line of a
// port that is taken.
TEST(MessageServerNotActivatedStart, TakenPortGivesTheBindErrorAsWithoutTheVariables) {
  test::ScratchDir dir;
  Descriptor taken(test::listenOn("0.0.0.0", 6969));
  ASSERT_GE(taken.get(), 0);
  test::RunOptions options;
  options.env = {"LISTEN_PID=1", "LISTEN_FDS=1"};
  test::RunResult result = test::runVorn({"--server"}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(test::withoutStamps(result.err), kStartLines + "listen tcp :6969: bind: address already in use\n");
}

// Variables meant for this server that do not hand over one listening TCP
// socket on descriptor 3: the two start-up lines, then a fatal line that
// says what is wrong.
// The socket the test hands over as descriptor 3.
struct HandedOverSocket {
  int socket_domain;  // 0 for the test's listener
  int socket_type;
  bool listening;
};
constexpr HandedOverSocket kTestsListener{.socket_domain = 0, .socket_type = 0, .listening = true};
constexpr HandedOverSocket kDatagramSocket{.socket_domain = AF_INET, .socket_type = SOCK_DGRAM, .listening = false};
constexpr HandedOverSocket kUnixListener{.socket_domain = AF_UNIX, .socket_type = SOCK_STREAM, .listening = true};
constexpr HandedOverSocket kTcpSocketNotListening{
    .socket_domain = AF_INET, .socket_type = SOCK_STREAM, .listening = false};

struct WrongHandOverCase {
  const char* name;
  std::string before;  // shell commands run before the server is exec'd
  std::string fds;
  HandedOverSocket socket;
  std::string fatal;
};

void PrintTo(const WrongHandOverCase& c, std::ostream* out) { *out << c.name; }

class MessageServerWrongHandOver : public testing::TestWithParam<WrongHandOverCase> {};

int descriptorFor(const HandedOverSocket& c) {
  if (c.socket_domain == 0) return test::socketUnitListener();
  int fd = ::socket(c.socket_domain, c.socket_type | SOCK_CLOEXEC, 0);
  if (c.socket_domain == AF_UNIX) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = std::filesystem::current_path() / "unit.sock";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6969);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (c.listening) ::listen(fd, 16);
  return fd;
}

TEST_P(MessageServerWrongHandOver, GivesTheFatalLineThatSaysWhy) {
  const WrongHandOverCase& c = GetParam();
  test::ScratchDir dir;
  Descriptor fd(descriptorFor(c.socket));
  ASSERT_GE(fd.get(), 0);
  auto server = test::startOnHandedOverSocket(fd.get(), c.fds, c.before);
  EXPECT_EQ(server->wait(20s), 1) << server->err();
  EXPECT_EQ(test::withoutStamps(server->err()), kStartLines + "listen tcp :6969: " + c.fatal + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageServerWrongHandOver,
    testing::Values(
        WrongHandOverCase{"TwoSockets", "", "2", kTestsListener,
                          "LISTEN_FDS is \"2\", not 1: the server takes exactly one socket"},
        WrongHandOverCase{"NoSocketCount", "", "", kTestsListener,
                          "LISTEN_FDS is unset, not 1: the server takes exactly one socket"},
        WrongHandOverCase{"NotANumber", "", "one", kTestsListener,
                          "LISTEN_FDS is \"one\", not 1: the server takes exactly one socket"},
        WrongHandOverCase{"SignedOne", "", "+1", kTestsListener,
                          "LISTEN_FDS is \"+1\", not 1: the server takes exactly one socket"},
        WrongHandOverCase{"NoSocket", "", "0", kTestsListener,
                          "LISTEN_FDS is \"0\", not 1: the server takes exactly one socket"},
        WrongHandOverCase{"DescriptorClosed", "exec 3<&-; ", "1", kTestsListener,
                          "inherited descriptor 3: getsockopt: bad file descriptor"},
        WrongHandOverCase{"NotASocket", "exec 3</dev/null; ", "1", kTestsListener,
                          "inherited descriptor 3: getsockopt: socket operation on non-socket"},
        WrongHandOverCase{"Datagram", "", "1", kDatagramSocket, "inherited descriptor 3: not a stream socket"},
        WrongHandOverCase{"UnixStream", "", "1", kUnixListener, "inherited descriptor 3: not a TCP socket"},
        WrongHandOverCase{"NotListening", "", "1", kTcpSocketNotListening, "inherited descriptor 3: not listening"}),
    [](const testing::TestParamInfo<WrongHandOverCase>& info) { return std::string(info.param.name); });

// A LISTEN_PID that names no process at all is a service manager that got
// it wrong, not one that meant another process.
class MessageServerWrongListenPid : public testing::TestWithParam<std::string> {};

TEST_P(MessageServerWrongListenPid, GivesTheFatalLine) {
  test::ScratchDir dir;
  test::RunOptions options;
  options.env = {"LISTEN_PID=" + GetParam(), "LISTEN_FDS=1"};
  test::RunResult result = test::runVorn({"--server"}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(test::withoutStamps(result.err),
            kStartLines + "listen tcp :6969: LISTEN_PID is \"" + GetParam() + "\", not a process id\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, MessageServerWrongListenPid,
                         testing::Values("self", "", "0", "-5", "+5", "5 ", "12345678901234567890"));

}  // namespace
