// How much of what is ready one pass of an event loop runs, and that what a
// pass leaves is run by the next without waiting.

#include "server/event_loop.h"

#include <chrono>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/storing_queue.h"

namespace {

using namespace std::chrono_literals;

class Passes : public testing::Test {
 protected:
  // Makes three handlers ready, each noting its number when it runs.
  void postThree() {
    for (int i = 1; i <= 3; ++i) boost::asio::post(loop, [this, i] { ran.push_back(i); });
  }

  boost::asio::io_context loop;
  // The loop's connections keep it running; here a guard does.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{loop.get_executor()};
  StoringQueue storing{1, 16, [](MessageEvent) {}};
  EventLoop passes{loop, storing};
  std::vector<int> ran;
};

TEST_F(Passes, RunEverythingReadyInOne) {
  postThree();
  EXPECT_EQ(passes.runPass(1s, PassReach::kAllReady), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(Passes, ThatTakeTheFirstOnlyLeaveTheRestToTheNextInOrder) {
  postThree();
  EXPECT_EQ(passes.runPass(1s, PassReach::kFirstOnly), 1u);
  EXPECT_EQ(ran, std::vector<int>{1});
  // What is ready is run at once, though the next pass may wait long.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(passes.runPass(10s, PassReach::kFirstOnly), 1u);
  EXPECT_EQ(passes.runPass(10s, PassReach::kAllReady), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  // Nothing is left: a pass now waits for the whole of its bound.
  EXPECT_EQ(passes.runPass(10ms, PassReach::kFirstOnly), 0u);
}

}  // namespace
