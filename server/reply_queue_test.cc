// The replies of a pass: each goes out whole and as it was queued, however
// much of it the socket takes at once, and its sender is told once.

#include "server/reply_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "test/support/client_socket_pair.h"

namespace {

using boost::system::error_code;

class Replies : public testing::Test {
 protected:
  void SetUp() override {
    peer = test::pairWith(socket);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::fcntl(peer, F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override { ::close(peer); }

  // A reply whose sender counts how often it is told, and of what.
  QueuedReply replyOf(std::string_view bytes) {
    QueuedReply reply;
    reply.socket = &socket;
    reply.bytes = bytes;
    reply.sender = this;
    reply.sent = [](QueuedReply& sent, const error_code& ec) {
      auto& self = *static_cast<Replies*>(sent.sender);
      ++self.told;
      self.told_of = ec;
      if (self.then) self.then();
    };
    return reply;
  }

  // Reads on the peer's side what has come, letting the loop run between.
  std::string readAtPeer(std::size_t size) {
    std::string got;
    std::array<char, 65536> chunk;
    for (int idle = 0; got.size() < size && idle < 10000;) {
      loop.poll();
      ssize_t n = ::read(peer, chunk.data(), chunk.size());
      if (n > 0) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
        idle = 0;
      } else {
        ++idle;
      }
    }
    return got;
  }

  boost::asio::io_context loop;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{loop.get_executor()};
  ClientSocket socket{loop.get_executor()};
  int peer = -1;
  ReplyQueue queue;
  int told = 0;
  error_code told_of;
  std::function<void()> then;
};

TEST_F(Replies, TheRestOfAReplyTakenInPartGoesOutAsItWasQueued) {
  // More than a socket's buffer takes at once.
  std::string bytes;
  for (int i = 0; bytes.size() < (4 << 20); ++i) bytes += "reply line " + std::to_string(i) + "\n";
  const std::string queued = bytes;
  queue.queue(replyOf(bytes));
  EXPECT_EQ(queue.sendQueued(), 1u);
  EXPECT_EQ(told, 0) << "the socket took it all at once: the test shows nothing";
  // Once the pass is over, the bytes are the sender's again.
  bytes.assign(bytes.size(), 'x');

  EXPECT_TRUE(readAtPeer(queued.size()) == queued) << "the rest went out as the sender left it";
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(told_of) << told_of.message();
}

TEST_F(Replies, ASenderWhosePeerLeavesDuringTheRestIsToldTheErrorOnce) {
  const std::string bytes(4 << 20, 'r');
  queue.queue(replyOf(bytes));
  queue.sendQueued();
  ASSERT_EQ(told, 0) << "the socket took it all at once: the test shows nothing";
  ::close(peer);
  peer = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // for TearDown
  for (int i = 0; i < 100 && told == 0; ++i) loop.poll();
  loop.poll();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(told_of);
}

TEST_F(Replies, WhatASenderQueuesWhenToldWaitsForTheNextCall) {
  const std::string first = "first", second = "second";
  then = [&] {
    then = nullptr;
    queue.queue(replyOf(second));
  };
  queue.queue(replyOf(first));
  EXPECT_EQ(queue.sendQueued(), 1u);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(queue.pending());
  EXPECT_EQ(readAtPeer(first.size()), first);

  EXPECT_EQ(queue.sendQueued(), 1u);
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(queue.pending());
  EXPECT_EQ(readAtPeer(second.size()), second);
}

TEST_F(Replies, ASenderWhosePeerHasGoneIsToldTheError) {
  ::close(peer);
  peer = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // for TearDown
  const std::string bytes = "to nobody";
  queue.queue(replyOf(bytes));
  queue.sendQueued();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(told_of);
}

}  // namespace
