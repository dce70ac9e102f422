// How much of what is ready one pass of an event loop runs, that what a
// pass leaves is run by the next without waiting, and how long a loop that
// has run dry looks for its next handler before it sleeps.

#include "server/event_loop.h"

#include <cctype>
#include <chrono>
#include <string>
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

struct GapCase {
  std::string what;
  std::vector<int> gaps_us;  // in the order seen
  int window_us;             // after them
};

void PrintTo(const GapCase& c, std::ostream* out) { *out << c.what; }

class IdleLookWindow : public testing::TestWithParam<GapCase> {};

TEST_P(IdleLookWindow, FollowsTheGapsSeen) {
  IdleLook look;
  for (int gap : GetParam().gaps_us) look.sawGap(std::chrono::microseconds(gap));
  EXPECT_EQ(look.window(), std::chrono::microseconds(GetParam().window_us));
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, IdleLookWindow,
    testing::Values(GapCase{"closed before any gap", {}, 0},
                    GapCase{"a short gap opens it", {10}, 25},
                    GapCase{"a gap it would have missed doubles it", {10, 26}, 50},
                    GapCase{"it grows no further than the longest window", {10, 40, 90, 100, 100}, 100},
                    GapCase{"a gap it covers leaves it as it is", {10, 40, 30, 5}, 50},
                    GapCase{"a gap longer than the longest window halves it", {10, 40, 90, 101}, 50},
                    GapCase{"halved below the first window, it closes", {10, 40, 90, 800, 800, 800}, 0},
                    GapCase{"gaps far apart keep it closed", {5000, 5000}, 0},
                    GapCase{"once closed, a short gap opens it again", {10, 5000, 10}, 25}),
    [](const auto& info) {
      std::string name;
      for (char c : info.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(Passes, LookRunsWhatIsReadyAndOtherwiseGivesUpAtTheEndOfItsWindow) {
  IdleLook look;
  for (int i = 0; i < 3; ++i) look.sawGap(std::chrono::microseconds(90));  // 25, 50, then 100
  ASSERT_EQ(look.window(), IdleLook::kMaxWindow);

  postThree();
  EXPECT_EQ(look.look(loop, std::chrono::steady_clock::now()), 1u);
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(passes.runPass(0s), 2u);

  // Nothing comes: it gives up once the window from running dry is over.
  // Only a look that lost its CPU on the way may give up sooner, and it
  // closes the window.
  const auto dry = std::chrono::steady_clock::now();
  EXPECT_EQ(look.look(loop, dry), 0u);
  if (look.window() != std::chrono::steady_clock::duration::zero()) {
    EXPECT_GE(std::chrono::steady_clock::now() - dry, IdleLook::kMaxWindow);
  }
  // A closed window looks no more.
  look.sawGap(1s);
  look.sawGap(1s);
  look.sawGap(1s);
  ASSERT_EQ(look.window(), std::chrono::steady_clock::duration::zero());
  postThree();
  EXPECT_EQ(look.look(loop, std::chrono::steady_clock::now()), 0u);
  EXPECT_EQ(passes.runPass(0s), 3u);
}

}  // namespace
