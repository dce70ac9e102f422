// A loop's pool of request buffers: kept for the clients of a burst while
// they post, let go once the loop has gone quiet.

#include "server/request_buffers.h"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/event_loop.h"
#include "server/storing_queue.h"

namespace {

using namespace std::chrono_literals;

// What `count` clients served in one pass leave in this thread's pool.
void serveBurst(std::size_t count) {
  std::vector<std::unique_ptr<RequestBuffers>> lent;
  for (std::size_t i = 0; i < count; ++i) lent.push_back(bufferPool().take());
  for (auto& buffers : lent) bufferPool().give(std::move(buffers));
}

class QuietLoop : public testing::Test {
 protected:
  ~QuietLoop() override { bufferPool().trimToQuiet(); }

  boost::asio::io_context loop;
  // The loop's connections keep it running; here a guard does.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{loop.get_executor()};
  StoringQueue storing{1, 16, [](MessageEvent) {}};
  EventLoop passes{loop, storing};
};

TEST_F(QuietLoop, LetsGoOfTheBuffersOfABurstButAFew) {
  serveBurst(300);
  const std::size_t kept_busy = bufferPool().size();
  ASSERT_GE(kept_busy, 200u);
  // Nothing comes: the pass waits, finds the loop quiet and lets them go.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(passes.runPass(), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(bufferPool().holdsMoreThanQuiet());
  EXPECT_GT(bufferPool().size(), 0u);
  // A few clients later the pool holds what they used, and no more.
  serveBurst(3);
  EXPECT_FALSE(bufferPool().holdsMoreThanQuiet());
}

TEST_F(QuietLoop, KeepsThemWhileHandlersAreReady) {
  serveBurst(300);
  const std::size_t kept_busy = bufferPool().size();
  int ran = 0;
  boost::asio::post(loop, [&] { ++ran; });
  passes.runPass();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(bufferPool().size(), kept_busy);
}

}  // namespace
