// Restarts under load on a socket that outlives the server, as vorn.socket
// does for vorn.service: the test holds the listening socket, ends the
// server with SIGTERM and starts the next one on the same socket five times,
// while clients post without pause, each message on a connection of its
// own, as the sender does.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/http_pieces.h"
#include "test/support/process.h"
#include "test/support/socket_unit.h"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 16;
constexpr int kRestarts = 5;
// Answers each server gives before it is ended: the restart comes while
// clients wait on it.
constexpr int kAnswersPerServer = 150;

struct Tally {
  std::atomic<int> connections = 0;
  std::atomic<int> refused = 0;   // connect failed
  std::atomic<int> answered = 0;  // 200 with the reply
  std::atomic<int> cut = 0;       // closed without an answer
  std::atomic<int> other = 0;     // any other answer, or none in time
  std::mutex mutex;
  std::set<std::string> answered_texts;
};

// Posts one message after another, each on a new connection, until `stop`.
void postWithoutPause(int client, Tally& tally, const std::atomic<bool>& stop) {
  const std::string user = "r" + std::to_string(client);
  for (int i = 0; !stop; ++i) {
    const std::string text = "c" + std::to_string(client) + "-m" + std::to_string(i);
    ++tally.connections;
    test::Connection connection;
    if (!connection.connected()) {
      ++tally.refused;
      continue;
    }
    if (!connection.send(test::postMessage(test::messageBody(user, text)))) {
      ++tally.cut;
      continue;
    }
    auto sent = std::chrono::steady_clock::now();
    std::string raw = connection.readResponse(30s);
    if (test::parseResponse(raw).body == test::kSuccessReply) {
      ++tally.answered;
      std::lock_guard lock(tally.mutex);
      tally.answered_texts.insert(user + " " + text);
    } else if (raw.empty() && std::chrono::steady_clock::now() - sent < 30s) {
      ++tally.cut;
    } else {
      ++tally.other;
    }
  }
}

TEST(MessageServerRestart, FiveRestartsUnderLoadRefuseNothingAndStoreEveryAnsweredMessageOnce) {
  test::ScratchDir dir;
  int listener = test::socketUnitListener();
  ASSERT_GE(listener, 0);
  Tally tally;
  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  auto server = test::startOnHandedOverSocket(listener);
  for (int c = 0; c < kClients; ++c) clients.emplace_back([&, c] { postWithoutPause(c, tally, stop); });

  int restarts = 0;
  for (int server_number = 0;; ++server_number) {
    int before = tally.answered;
    EXPECT_TRUE(test::eventually([&] { return tally.answered >= before + kAnswersPerServer; }, 30s))
        << "server " << server_number << " answered " << tally.answered - before << "\n"
        << server->err();
    // The last server ends once the clients have stopped.
    if (server_number == kRestarts) break;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(30s), 128 + SIGTERM) << server->err();
    server = test::startOnHandedOverSocket(listener);
    ++restarts;
  }
  stop = true;
  for (auto& client : clients) client.join();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(30s), 128 + SIGTERM) << server->err();
  ::close(listener);

  std::map<std::string, int> stored;
  for (int c = 0; c < kClients; ++c) {
    std::string user = "r" + std::to_string(c);
    std::istringstream lines(test::readFile(user + ".messages.log"));
    for (std::string line; std::getline(lines, line);) ++stored[user + " " + line];
  }
  int answered_stored_once = 0, twice = 0;
  for (const auto& [text, count] : stored) twice += count > 1;
  for (const std::string& text : tally.answered_texts) {
    auto at = stored.find(text);
    if (at != stored.end() && at->second == 1) ++answered_stored_once;
  }
  std::printf("restarts %d, connections %d, refused %d, answered %d, cut %d, other %d, stored %zu, "
              "answered and stored once %d\n",
              restarts, tally.connections.load(), tally.refused.load(), tally.answered.load(),
              tally.cut.load(), tally.other.load(), stored.size(), answered_stored_once);
  EXPECT_EQ(tally.refused, 0);
  // A connection the stopping server had accepted is answered, not cut.
  EXPECT_EQ(tally.cut, 0);
  EXPECT_EQ(tally.other, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(answered_stored_once, tally.answered);
  EXPECT_EQ(tally.answered_texts.size(), static_cast<size_t>(tally.answered.load()));
}

}  // namespace
