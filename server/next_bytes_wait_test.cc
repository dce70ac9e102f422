// The wait for a client's next bytes: it must never miss bytes, however they
// fall between its waits, and never finish over and over with none.

#include "server/next_bytes_wait.h"

#include <unistd.h>

#include <array>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "test/support/client_socket_pair.h"

namespace {

using boost::system::error_code;

class NextBytes : public testing::Test {
 protected:
  void SetUp() override {
    peer = test::pairWith(socket);
    ASSERT_GE(peer, 0);
    error_code ec;
    socket.non_blocking(true, ec);
    ASSERT_FALSE(ec) << ec.message();
    wait.emplace(socket);
  }
  void TearDown() override {
    if (peer >= 0) ::close(peer);
  }

  void send(const std::string& bytes) { ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  // Starts a wait that notes how it ended.
  void startWait() {
    ended.reset();
    wait->start(socket, [this](const error_code& ec) { ended = ec; });
  }

  // Lets the loop run what is ready, the reactor's look at the sockets
  // included, a few times over.
  void runReady() {
    for (int i = 0; i < 5; ++i) loop.poll();
  }

  // Starts a wait on a socket that has been read out, and lets the loop run.
  // A wait may finish once with nothing come: for bytes the reactor saw
  // come before the read took them. A second one must wait.
  void startWaitWhenReadOut() {
    startWait();
    runReady();
    if (!ended.has_value()) return;
    EXPECT_FALSE(*ended);
    EXPECT_EQ(readOut(), "");
    startWait();
    runReady();
  }

  // Runs a first wait, reads out the socket, and starts a wait that has
  // nothing to find; gives whether that wait is waiting.
  bool waitWithNothingToRead() {
    startWait();
    runReady();
    readOut();
    startWaitWhenReadOut();
    return !ended.has_value();
  }

  // Reads all that has come, as a connection does after its wait.
  std::string readOut() {
    std::string got;
    std::array<char, 256> chunk;
    for (;;) {
      error_code ec;
      std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      got.append(chunk.data(), n);
      if (ec) break;
    }
    return got;
  }

  boost::asio::io_context loop;
  // So that poll() looks at the sockets even while nothing waits on them.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{loop.get_executor()};
  ClientSocket socket{loop.get_executor()};
  std::optional<NextBytesWait> wait;
  int peer = -1;
  std::optional<error_code> ended;
};

TEST_F(NextBytes, FinishesForNewBytesAndOnlyThen) {
  send("first");
  startWait();
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
  EXPECT_EQ(readOut(), "first");

  // Read out, it waits, however often the loop looks.
  startWaitWhenReadOut();
  EXPECT_FALSE(ended.has_value());

  send("second");
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
  EXPECT_EQ(readOut(), "second");
}

TEST_F(NextBytes, FindsBytesThatCameWhileNothingWaited) {
  startWait();
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(readOut(), "");

  // They come, and the reactor sees them, between two waits.
  send("between");
  runReady();
  startWait();
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
  EXPECT_EQ(readOut(), "between");

  // And once more, the reactor not having looked before the wait.
  send("again");
  startWait();
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(readOut(), "again");
}

TEST_F(NextBytes, EndsWhenCancelledAndWhenThePeerCloses) {
  ASSERT_TRUE(waitWithNothingToRead());
  error_code ec;
  socket.cancel(ec);
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, boost::asio::error::operation_aborted);

  startWait();
  runReady();
  ASSERT_FALSE(ended.has_value());
  ::close(peer);
  peer = -1;
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(*ended);
  std::array<char, 16> chunk;
  socket.read_some(boost::asio::buffer(chunk), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(NextBytes, EndsWhenTheSocketIsClosedUnderIt) {
  ASSERT_TRUE(waitWithNothingToRead());
  error_code ec;
  socket.close(ec);
  runReady();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, boost::asio::error::operation_aborted);
}

}  // namespace
