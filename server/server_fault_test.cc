// The message server through the real binary under clients that misbehave by
// the thousand: bodies cut off half-way, a stopping signal in the middle of
// traffic from many connections, and heads that come a byte a second.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/count_of.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/http_pieces.h"
#include "test/support/process.h"
#include "test/support/stamps.h"
#include "test/support/stopping_signals.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::MatchesRegex;

const std::string& kReply = test::kSuccessReply;
const std::string kBodyError = "Error occured receiving message from client. Err: ";

// The test and the server it starts each hold a thousand connections and a
// little more; the server inherits the test's limit.
constexpr rlim_t kDescriptorsNeeded = 1500;

using test::messageBody;

using test::countOf;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Raises this process's soft limit on descriptors to its hard limit; gives
// why not when even the hard limit is below what the test needs.
std::string raiseDescriptorLimit() {
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return "getrlimit failed";
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kDescriptorsNeeded)
    return "the hard limit on descriptors is " + std::to_string(files.rlim_max) + ", below " +
           std::to_string(kDescriptorsNeeded);
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return "setrlimit failed";
  return "";
}

// A connection that ends with a reset instead of an orderly close.
void resetOnClose(const test::Connection& connection) {
  linger abort_on_close = {1, 0};
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

class ServerFault : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = raiseDescriptorLimit();
    if (!why.empty()) GTEST_SKIP() << why;
    server_ = test::startServer();
  }

  test::ScratchDir dir_;
  std::unique_ptr<test::Child> server_;
};

// A thousand clients announce a body of 100 bytes, send 30 and leave, half
// of them with an orderly close and half with a reset. While each is still
// half-way, other clients post on connections of their own. Every one of
// those posts is answered and stored; of the broken ones nothing is stored,
// each costs its own connection and at most one error line, and the server
// goes on serving.
TEST_F(ServerFault, ThousandBodiesCutOffCostOnlyTheirOwnConnections) {
  constexpr int kThreads = 8;
  constexpr int kBrokenEach = 125;
  constexpr int kPostEvery = 4;  // a normal post while every fourth broken one is half-way
  constexpr int kPosts = kThreads * ((kBrokenEach + kPostEvery - 1) / kPostEvery);
  const std::string cut = "POST /msg HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" +
                          messageBody("cut", "never whole").substr(0, 30);

  std::atomic<int> broken_sent = 0, answered = 0;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      test::Connection poster;
      for (int i = 0; i < kBrokenEach; ++i) {
        test::Connection broken;
        if (broken.send(cut)) ++broken_sent;
        if (i % 2 == 1) resetOnClose(broken);
        if (i % kPostEvery != 0) continue;
        std::string text = "t" + std::to_string(t) + "-p" + std::to_string(i);
        if (poster.send(test::postMessage(messageBody("kept", text))) &&
            test::parseResponse(poster.readResponse(20s)).body == kReply)
          ++answered;
      }
    });
  for (auto& client : clients) client.join();
  EXPECT_EQ(broken_sent, kThreads * kBrokenEach);
  EXPECT_EQ(answered, kPosts);

  // Each orderly close is a body that ended early; a reset may come before
  // the head was read, which is no request and logs nothing.
  const size_t kOrderly = kThreads * ((kBrokenEach + 1) / 2);
  EXPECT_TRUE(server_->waitForErr([&](const std::string& err) { return countOf(err, kBodyError) >= kOrderly; }, 20s))
      << countOf(server_->err(), kBodyError) << " error lines";
  EXPECT_TRUE(test::eventually([] { return linesOf(test::readFile("kept.messages.log")).size() >= kPosts; }, 20s));

  test::Response after = test::parseResponse(test::exchange(test::postMessage(messageBody("after", "fine")), 10s));
  EXPECT_EQ(after.body, kReply);
  EXPECT_TRUE(test::eventually([] { return test::readFile("after.messages.log") == "fine\n"; }));
  EXPECT_EQ(server_->wait(0ms), -1) << "the server ended:\n" << server_->err();

  std::vector<std::string> kept = linesOf(test::readFile("kept.messages.log"));
  EXPECT_EQ(kept.size(), size_t{kPosts});
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), size_t{kPosts});
  for (const std::string& line : kept) EXPECT_THAT(line, MatchesRegex("t[0-9]+-p[0-9]+"));
  EXPECT_FALSE(test::fileExists("cut.messages.log"));
  std::string err = server_->err();
  RecordProperty("error_lines", static_cast<int>(countOf(err, kBodyError)));
  EXPECT_LE(countOf(err, kBodyError), size_t{kThreads * kBrokenEach});
  EXPECT_EQ(countOf(err, "Username: cut"), 0u);
  for (const std::string& line : test::unstampedLines(err)) {
    if (line.find(kBodyError) == std::string::npos) continue;
    EXPECT_THAT(line, MatchesRegex("Error occured receiving message from client\\. Err: [^ ].*"));
  }
}

// 64 connections post in bursts of four while a stopping signal arrives.
// When the server has ended by that signal, every message whose success
// reply reached its client is in its file exactly once, and every line there
// is whole.
class ServerFaultSignal : public ServerFault, public testing::WithParamInterface<int> {};

TEST_P(ServerFaultSignal, DuringPostsFromManyConnectionsKeepsEveryAnsweredMessage) {
  constexpr int kConnections = 64;
  constexpr int kBurst = 4;
  constexpr int kMaxRounds = 2000;  // a bound, in case the signal is lost
  constexpr int kUsers = 8;
  const std::string kFiller(40, 'x');

  std::atomic<int> answered_total = 0;
  std::vector<std::vector<std::string>> answered(kConnections);
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c)
    clients.emplace_back([&, c] {
      test::Connection connection;
      const std::string user = "u" + std::to_string(c % kUsers);
      for (int round = 0, m = 0; round < kMaxRounds; ++round) {
        std::string burst;
        std::vector<std::string> texts;
        for (int i = 0; i < kBurst; ++i, ++m) {
          texts.push_back("c" + std::to_string(c) + "-m" + std::to_string(m) + "-" + kFiller);
          burst += test::postMessage(messageBody(user, texts.back()));
        }
        if (!connection.send(burst)) return;
        for (const std::string& text : texts) {
          if (test::parseResponse(connection.readResponse(20s)).body != kReply) return;
          answered[c].push_back(text);
          ++answered_total;
        }
      }
    });

  // Traffic on every connection first, so that the signal meets messages
  // in every state: unread, being handled, stored, answered.
  EXPECT_TRUE(test::eventually([&] { return answered_total >= kConnections * 20; }, 20s)) << answered_total;
  server_->signal(GetParam());
  for (auto& client : clients) client.join();
  EXPECT_EQ(server_->wait(20s), 128 + GetParam()) << server_->err();

  std::set<std::string> stored;
  for (int u = 0; u < kUsers; ++u) {
    std::string file = "u" + std::to_string(u) + ".messages.log";
    std::string content = test::readFile(file);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << file << " ends in a partial line";
    for (const std::string& line : linesOf(content)) {
      ASSERT_THAT(line, MatchesRegex("c[0-9]+-m[0-9]+-x{40}")) << file;
      EXPECT_EQ(std::stoi(line.substr(1)) % kUsers, u) << line << " in " << file;
      EXPECT_TRUE(stored.insert(line).second) << "stored twice: " << line;
    }
  }
  size_t missing = 0;
  for (const auto& texts : answered)
    for (const std::string& text : texts)
      if (!stored.count(text) && ++missing <= 5) ADD_FAILURE() << "answered but not stored: " << text;
  RecordProperty("answered", answered_total.load());
  RecordProperty("stored", static_cast<int>(stored.size()));
  EXPECT_EQ(missing, 0u) << "of " << answered_total << " answered, " << stored.size() << " stored";
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerFaultSignal, testing::ValuesIn(test::kStoppingSignals),
                         test::signalTestName);

// Times `count` posts, each on a fresh connection, from connect to the last
// byte of the reply, adding the times to `times`. False at the first post
// that is not answered.
bool timePosts(int count, std::vector<Clock::duration>& times) {
  for (int i = 0; i < count; ++i) {
    auto started = Clock::now();
    std::string raw = test::exchange(test::postMessage(messageBody("timed", "m")), 10s);
    times.push_back(Clock::now() - started);
    if (test::parseResponse(raw).body != kReply) return false;
  }
  return true;
}

Clock::duration median(std::vector<Clock::duration> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double inMs(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A thousand connections send their heads a byte a second. A post in the
// meantime is answered about as fast as one without them: its median time
// stays within twice the time measured first, in this same test, plus 5 ms.
// Then each slow head is finished and answered.
TEST_F(ServerFault, HeadsSentAByteASecondDelayNoPost) {
  if (!test::rerunWithRaisedCpuShare()) return;
  constexpr int kSlow = 1000;
  constexpr int kTimedPosts = 100;
  constexpr int kDrips = 3;
  const std::string kHead = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";

  std::vector<Clock::duration> alone_times, among_slow_times;
  ASSERT_TRUE(timePosts(kTimedPosts, alone_times));
  Clock::duration alone = median(alone_times);

  std::vector<std::unique_ptr<test::Connection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<test::Connection>());
    ASSERT_TRUE(slow.back()->connected()) << "connection " << i;
    ASSERT_TRUE(slow.back()->send(kHead.substr(0, 1))) << "connection " << i;
  }

  // The next byte of every head goes out once a second, while the posts are
  // timed back to back until the last one has gone.
  std::atomic<bool> dripping = true;
  std::atomic<int> drip_failures = 0;
  std::thread dripper([&] {
    auto next = Clock::now();
    for (int drip = 1; drip <= kDrips; ++drip) {
      next += 1s;
      std::this_thread::sleep_until(next);  // the pace of the client under test
      for (auto& connection : slow)
        if (!connection->send(kHead.substr(static_cast<size_t>(drip), 1))) ++drip_failures;
    }
    dripping = false;
  });
  bool answered = true;
  while (dripping && answered) answered = timePosts(kTimedPosts, among_slow_times);
  dripper.join();
  ASSERT_TRUE(answered) << "a post among the slow heads was not answered";
  Clock::duration among_slow = median(among_slow_times);

  EXPECT_EQ(drip_failures, 0);
  RecordProperty("median_post_alone_us", static_cast<int>(inMs(alone) * 1000));
  RecordProperty("median_post_among_slow_us", static_cast<int>(inMs(among_slow) * 1000));
  EXPECT_LE(among_slow, 2 * alone + 5ms)
      << "median post " << inMs(among_slow) << " ms among the slow heads, " << inMs(alone) << " ms alone";

  // None was closed, and each is served once its head is complete.
  std::vector<pollfd> polled;
  for (auto& connection : slow) polled.push_back({connection->fd(), POLLIN, 0});
  EXPECT_EQ(::poll(polled.data(), polled.size(), 0), 0) << "a slow connection was answered or closed";
  for (auto& connection : slow) ASSERT_TRUE(connection->send(kHead.substr(1 + kDrips)));
  auto deadline = Clock::now() + 20s;
  for (int i = 0; i < kSlow; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    ASSERT_EQ(test::parseResponse(slow[i]->readResponse(std::max(left, 0ms))).status, 404) << "connection " << i;
  }
}

}  // namespace
