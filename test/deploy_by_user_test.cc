// vorn behind HAProxy in HTTP mode as deploy/haproxy/haproxy-by-user.cfg has
// it: three nodes, each in a network namespace of its own, and the node of
// each message picked from its username, so that each user's messages are
// stored on one node.

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/balanced_nodes.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/process.h"

namespace {

using namespace test;

constexpr int kNodes = 3, kUsers = 200, kConnections = 64, kMessages = 20000;

// Message k is the (k / kConnections)th on client connection k %
// kConnections and belongs to user k % kUsers, so every user's file gets
// lines from several connections, interleaved.
int userOf(int k) { return k % kUsers; }
std::string textOf(int k) { return "c" + std::to_string(k % kConnections) + " s" + std::to_string(k / kConnections); }

// What each client connection was answered, by message.
struct Posting {
  std::vector<char> answered = std::vector<char>(kMessages, 0);
  std::atomic<int> answers{0};
  std::mutex mutex;
  std::vector<std::string> failures;
};

// Posts every message, one request at a time on each connection: each one is
// answered before the next goes out. A connection whose request is not
// answered is given up and the next message goes on a new one.
void postAll(Posting& posting) {
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&posting, c] {
      auto connection = std::make_unique<Connection>();
      for (int k = c; k < kMessages; k += kConnections) {
        std::string body = R"({"username":"user)" + std::to_string(userOf(k)) + R"(","message":")" + textOf(k) +
                           R"("})";
        Response reply;
        if (connection->send(postMessage(body))) reply = parseResponse(connection->readResponse());
        if (reply.status == 200 && reply.body == kSuccessReply) {
          posting.answered[k] = 1;
          ++posting.answers;
          continue;
        }
        {
          std::lock_guard lock(posting.mutex);
          posting.failures.push_back(textOf(k) + ": " + (reply.status_line.empty() ? "no answer" : reply.status_line));
        }
        connection = std::make_unique<Connection>();
      }
    });
  }
  for (auto& client : clients) client.join();
}

// The stored messages, by user and then by node, each node's in file order.
using Placement = std::map<int, std::map<size_t, std::vector<int>>>;

// Places every stored line, and checks on the way that each is a message
// that was posted, that none is stored twice, that every answered one is
// stored, and that each connection's lines in each file are in the order
// they were sent.
Placement placeStored(const std::vector<std::vector<std::string>>& stored, const Posting& posting) {
  Placement placement;
  std::vector<int> copies(kMessages, 0);
  const std::regex line_form(R"(user(\d+)\.messages\.log: c(\d+) s(\d+))");
  int strangers = 0, out_of_order = 0;
  for (size_t node = 0; node < stored.size(); ++node) {
    std::map<std::pair<int, int>, int> last_seq;  // by user and connection
    for (const std::string& line : stored[node]) {
      std::smatch match;
      int k = -1;
      if (std::regex_match(line, match, line_form) && std::stoi(match[2]) < kConnections) {
        k = std::stoi(match[3]) * kConnections + std::stoi(match[2]);
        if (k >= kMessages || userOf(k) != std::stoi(match[1])) k = -1;
      }
      if (k < 0) {
        if (++strangers <= 5) ADD_FAILURE() << "node " << node + 1 << " stored a line never posted: " << line;
        continue;
      }
      ++copies[k];
      placement[userOf(k)][node].push_back(k);
      auto [last, first] = last_seq.try_emplace({userOf(k), k % kConnections}, k / kConnections);
      if (!first && last->second >= k / kConnections) ++out_of_order;
      last->second = k / kConnections;
    }
  }
  int missing = 0, doubled = 0;
  for (int k = 0; k < kMessages; ++k) {
    missing += posting.answered[k] && copies[k] == 0;
    doubled += copies[k] > 1;
  }
  EXPECT_EQ(strangers, 0);
  EXPECT_EQ(missing, 0) << "answered messages that no node stored";
  EXPECT_EQ(doubled, 0) << "messages stored more than once";
  EXPECT_EQ(out_of_order, 0) << "lines of one connection out of the order sent";
  return placement;
}

class UserPinnedNodes : public BalancedNodesTest {
 protected:
  void SetUp() override {
    BalancedNodesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startNodes(kNodes);
    if (IsSkipped() || HasFatalFailure()) return;
    startHaproxy("haproxy-by-user.cfg");
  }
};

TEST_F(UserPinnedNodes, EachUsersMessagesAreStoredOnOneNodeInTheOrderSent) {
  Posting posting;
  auto started = std::chrono::steady_clock::now();
  postAll(posting);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_THAT(posting.failures, testing::IsEmpty());

  std::vector<std::vector<std::string>> stored = stopNodes();
  Placement placement = placeStored(stored, posting);
  EXPECT_EQ(placement.size(), size_t{kUsers});
  std::vector<int> users_on(kNodes, 0);
  for (const auto& [user, nodes] : placement) {
    EXPECT_EQ(nodes.size(), 1u) << "user" << user << " is stored on " << nodes.size() << " nodes";
    ++users_on[nodes.begin()->first];
  }
  for (int node = 0; node < kNodes; ++node) EXPECT_GT(users_on[node], 0) << "node " << node + 1 << " has no user";
  std::printf("%d messages of %d users on %d connections in %.2f s; messages per node %zu %zu %zu, users per node "
              "%d %d %d\n",
              kMessages, kUsers, kConnections, seconds, stored[0].size(), stored[1].size(), stored[2].size(),
              users_on[0], users_on[1], users_on[2]);
}

// Posts kLate more messages of every user, "late 0" to "late <kLate - 1>",
// one at a time on each of a few connections; gives those not answered.
constexpr int kLate = 5;
std::vector<std::string> postLate() {
  constexpr int kLateConnections = 8;
  std::vector<std::string> failures;
  std::mutex mutex;
  std::vector<std::thread> clients;
  for (int c = 0; c < kLateConnections; ++c) {
    clients.emplace_back([&, c] {
      Connection connection;
      for (int user = c; user < kUsers; user += kLateConnections)
        for (int j = 0; j < kLate; ++j) {
          std::string body = R"({"username":"user)" + std::to_string(user) + R"(","message":"late )" +
                             std::to_string(j) + R"("})";
          if (connection.send(postMessage(body)) && parseResponse(connection.readResponse()).body == kSuccessReply)
            continue;
          std::lock_guard lock(mutex);
          failures.push_back("user" + std::to_string(user) + " late " + std::to_string(j));
        }
    });
  }
  for (auto& client : clients) client.join();
  return failures;
}

// Node 2 stopped half-way: its users go on on other nodes, every other user
// stays where it was, and a request that node 2 refused is tried again
// elsewhere, not failed. A request retried before node 2 is out goes to the
// next node of the hash ring, and once node 2 is out its users go to the
// nearest one, which may be the node before: a moved user may have a line
// or two on a third node. Messages posted once node 2 is out are each
// user's on one node again.
TEST_F(UserPinnedNodes, ANodeThatGoesDownHandsItsUsersAndOnlyThemOn) {
  constexpr size_t kStopped = 1;
  Posting posting;
  // Half-way is a count of answers, not a time: on a starved CPU posting the
  // first half takes minutes, and a stopper that gave up waiting would leave
  // node 2 up and the test measuring nothing.
  std::atomic<bool> posted{false};
  std::thread stopper([&] {
    while (posting.answers < kMessages / 2 && !posted) std::this_thread::sleep_for(5ms);
    if (posting.answers >= kMessages / 2) stopNode(kStopped);
  });
  postAll(posting);
  posted = true;
  stopper.join();
  ASSERT_EQ(nodes_.at(kStopped).server->wait(0ms), 128 + SIGTERM) << "node 2 was not stopped half-way: only "
                                                                   << posting.answers << " answers";
  // Only requests in flight to node 2 when it stopped may go unanswered.
  EXPECT_LE(posting.failures.size(), size_t{kConnections}) << testing::PrintToString(posting.failures);
  auto node2 = stats()["node2"];
  EXPECT_NE(node2["wredis"], "0") << "no request that node 2 refused went to another node";
  EXPECT_NE(node2["wredis"], "");
  ASSERT_TRUE(eventually([&] { return stats()["node2"]["status"].starts_with("DOWN"); }, 15s))
      << "HAProxy's checks do not take node 2 out";
  EXPECT_THAT(postLate(), testing::IsEmpty());

  std::vector<std::vector<std::string>> stored = stopNodes();
  std::map<int, std::set<size_t>> late_nodes;  // by user
  for (size_t node = 0; node < stored.size(); ++node) {
    std::erase_if(stored[node], [&](const std::string& line) {
      std::smatch match;
      static const std::regex late_form(R"(user(\d+)\.messages\.log: late \d+)");
      if (!std::regex_match(line, match, late_form)) return false;
      late_nodes[std::stoi(match[1])].insert(node);
      return true;
    });
  }
  Placement placement = placeStored(stored, posting);
  EXPECT_EQ(placement.size(), size_t{kUsers});
  int moved = 0, by_way_of_another = 0;
  std::vector<int> moved_to(kNodes, 0), stayed_on(kNodes, 0);
  for (const auto& [user, nodes] : placement) {
    ASSERT_EQ(late_nodes[user].size(), 1u) << "user" << user << "'s late messages are not on one node";
    size_t last = *late_nodes[user].begin();
    if (!nodes.contains(kStopped)) {
      EXPECT_EQ(nodes.size(), 1u) << "user" << user << " left its node though that node stayed up";
      EXPECT_EQ(last, nodes.begin()->first) << "user" << user << " left its node though that node stayed up";
      ++stayed_on[nodes.begin()->first];
      continue;
    }
    EXPECT_NE(last, kStopped) << "user" << user;
    ++moved;
    ++moved_to[last];
    by_way_of_another += nodes.size() == 3 || !nodes.contains(last);
    // Per connection, everything on the stopped node was sent before
    // everything on the nodes that took over.
    std::map<int, int> last_before;
    for (int k : nodes.at(kStopped)) last_before[k % kConnections] = k / kConnections;
    for (const auto& [node, ks] : nodes) {
      if (node == kStopped) continue;
      for (int k : ks) {
        auto before = last_before.find(k % kConnections);
        if (before != last_before.end()) {
          EXPECT_GT(k / kConnections, before->second) << "user" << user << " " << textOf(k);
        }
      }
    }
  }
  EXPECT_GT(moved, 0);
  std::printf("node 2 stopped after %d answers: %d of its users moved (%d to node 1, %d to node 3; %d of them by way "
              "of the other node before the checks took node 2 out), %d stayed on node 1 and %d on node 3; %zu "
              "requests unanswered, %s redispatched from node 2; stored %zu %zu %zu\n",
              kMessages / 2, moved, moved_to[0], moved_to[2], by_way_of_another, stayed_on[0], stayed_on[2],
              posting.failures.size(), node2["wredis"].c_str(), stored[0].size(), stored[1].size(),
              stored[2].size());
}

// Where HAProxy cannot read the username the request goes to the nodes in
// turn, and that user's messages end up on more than one node, as the README
// says. A body past HAProxy's buffer is hashed on the part that fits, which
// holds the username where the sender writes it, first; and json_query
// decodes escapes as the nodes do.
TEST_F(UserPinnedNodes, WhatHaproxyCannotReadIsSpread) {
  const std::string past_buffer(20000, 'x');
  struct Case {
    const char* what;
    std::string user;
    std::vector<std::string> bodies;  // each posted kPosts times, in turn
    bool one_node;
  };
  constexpr bool kOneNode = true, kSpread = false;
  Case cases[] = {
      {"a member in other letter case", "ada", {R"({"Username":"ada","message":"m"})"}, kSpread},
      {"the username past the buffer", "bob", {R"({"message":")" + past_buffer + R"(","username":"bob"})"}, kSpread},
      {"the username first, the message past the buffer", "carl",
       {R"({"username":"carl","message":")" + past_buffer + R"("})"}, kOneNode},
      {"a username with escapes beside its plain form", "dora",
       {R"({"username":"dora","message":"m"})", R"({"username":"\u0064ora","message":"m"})"}, kOneNode},
  };
  constexpr int kPosts = 12;
  for (const Case& c : cases) {
    Connection connection;
    for (int k = 0; k < kPosts; ++k)
      for (const std::string& body : c.bodies) {
        ASSERT_TRUE(connection.send(postMessage(body))) << c.what;
        EXPECT_EQ(parseResponse(connection.readResponse()).status, 200) << c.what;
      }
  }
  std::map<std::string, std::set<size_t>> nodes_of;
  std::map<std::string, int> lines_of;
  std::vector<std::vector<std::string>> stored = stopNodes();
  for (size_t node = 0; node < stored.size(); ++node)
    for (const std::string& line : stored[node]) {
      std::string user = line.substr(0, line.find(".messages.log: "));
      nodes_of[user].insert(node);
      ++lines_of[user];
    }
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of[c.user], kPosts * static_cast<int>(c.bodies.size())) << c.what;
    if (c.one_node)
      EXPECT_EQ(nodes_of[c.user].size(), 1u) << c.what;
    else
      EXPECT_GT(nodes_of[c.user].size(), 1u) << c.what << ": all on one node";
  }
}

}  // namespace
