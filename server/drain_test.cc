// The stop on a signal, connection by connection, through the real binary:
// a request under way is finished and answered with the close, a connection
// idle between requests is closed at once, one that has sent nothing yet is
// waited for briefly, and one that never finishes is cut at the bound.

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/drain.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/http_pieces.h"
#include "test/support/process.h"
#include "test/support/stopping_signals.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::messageBody;

std::string headOfPost(std::size_t content_length) {
  return "POST /msg HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

class MessageServerDrain : public testing::Test {
 protected:
  void SetUp() override {
    server_ = test::startServer();
    ASSERT_TRUE(server_);
  }

  // Sends `signal` and waits until the server has closed its listener, which
  // is the first thing it does on a stopping signal.
  void stopWith(int signal) {
    signalled_ = Clock::now();
    server_->signal(signal);
    ASSERT_TRUE(test::eventually([] { return !test::Connection().connected(); }, 10s)) << server_->err();
  }

  // Waits for the end of the process; gives how long after the signal it
  // came.
  Clock::duration waitForEnd(int signal) {
    EXPECT_EQ(server_->wait(30s), 128 + signal) << server_->err();
    return Clock::now() - signalled_;
  }

  test::ScratchDir dir_;
  std::unique_ptr<test::Child> server_;
  Clock::time_point signalled_;
};

class MessageServerDrainSignal : public MessageServerDrain, public testing::WithParamInterface<int> {};

// The body comes half before the signal and half after: the message is
// answered, with the close, and stored, and the process ends by the signal.
// A request sent behind it on the same connection is not taken: the answer
// said that the connection closes.
TEST_P(MessageServerDrainSignal, ABodyUnderWayIsAnsweredWithTheCloseAndStored) {
  const std::string body = messageBody("late", "under way");
  test::Connection connection;
  ASSERT_TRUE(connection.send(headOfPost(body.size()) + body.substr(0, 10)));
  ASSERT_TRUE(connection.waitUntilPeerHasRead());
  stopWith(GetParam());

  ASSERT_TRUE(connection.send(body.substr(10) + test::postMessage(messageBody("late", "behind it"))));
  test::Response response = test::parseResponse(connection.readResponse(10s));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, test::kSuccessReply);
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_EQ(connection.readUntilClose(10s), "");
  connection.shutdownWrite();  // as a client does on the close
  waitForEnd(GetParam());
  EXPECT_EQ(test::readFile("late.messages.log"), "under way\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, MessageServerDrainSignal, testing::ValuesIn(test::kStoppingSignals),
                         test::signalTestName);

// A keep-alive connection that has been answered and sent nothing since is
// closed at once. Held open, it would keep the process for the whole bound;
// the time allowed is half of that, which a busy machine needs none of.
TEST_F(MessageServerDrain, AnIdleKeepAliveConnectionDoesNotHoldTheStop) {
  test::Connection idle;
  ASSERT_TRUE(idle.send(test::postMessage(messageBody("idle", "answered"))));
  test::Response response = test::parseResponse(idle.readResponse(10s));
  ASSERT_EQ(response.body, test::kSuccessReply);
  ASSERT_FALSE(response.hasHeader("Connection"));
  stopWith(SIGTERM);

  EXPECT_TRUE(idle.closedByPeer(10s));
  idle.shutdownWrite();  // as a client does on the close
  EXPECT_LT(waitForEnd(SIGTERM), kStopBound / 2);
  EXPECT_EQ(test::readFile("idle.messages.log"), "answered\n");
}

// Two connections that have sent nothing when the signal comes: the one
// whose request follows within the grace is answered and its message
// stored; the one that never sends is closed once the grace is over, without
// a byte, and holds the process no longer.
TEST_F(MessageServerDrain, AConnectionThatHasSentNothingYetIsWaitedForOnlyBriefly) {
  test::Connection silent;
  test::Connection in_flight;
  ASSERT_TRUE(silent.waitUntilAccepted());
  ASSERT_TRUE(in_flight.waitUntilAccepted());
  stopWith(SIGTERM);

  ASSERT_TRUE(in_flight.send(test::postMessage(messageBody("flight", "just after"))));
  test::Response response = test::parseResponse(in_flight.readResponse(10s));
  EXPECT_EQ(response.body, test::kSuccessReply);
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_EQ(silent.readUntilClose(10s), "");
  Clock::duration took = waitForEnd(SIGTERM);
  EXPECT_GE(took, kFirstRequestGrace);
  EXPECT_LT(took, kStopBound);
  EXPECT_EQ(test::readFile("flight.messages.log"), "just after\n");
}

// A client that sends its body a byte at a time without end is cut at the
// bound: no answer, nothing stored, and the process ends by the signal.
TEST_F(MessageServerDrain, ABodyTrickledWithoutEndIsCutAtTheBound) {
  test::Connection trickle;
  ASSERT_TRUE(trickle.send(headOfPost(1 << 20) + "{\"username\":\"slow\",\"message\":\""));
  ASSERT_TRUE(trickle.waitUntilPeerHasRead());
  stopWith(SIGTERM);

  // The client's pace: a byte, then up to 50 ms for the process to end.
  int status = -1;
  while (status == -1 && Clock::now() - signalled_ < kStopBound + 10s) {
    if (!trickle.send("x")) break;
    status = server_->wait(50ms);
  }
  if (status == -1) status = server_->wait(10s);
  Clock::duration took = Clock::now() - signalled_;
  EXPECT_EQ(status, 128 + SIGTERM) << server_->err();
  EXPECT_GE(took, kStopBound);
  EXPECT_LT(took, kStopBound + 5s);
  EXPECT_EQ(trickle.readUntilClose(10s), "");
  EXPECT_FALSE(test::fileExists("slow.messages.log"));
}

}  // namespace
