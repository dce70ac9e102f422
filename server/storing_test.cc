// Storing through the real binary under pipelined posts from many
// connections, which fill each storing turn with several messages for each
// file: the lines of one file in a turn go out together, and every file and
// the console still show what storing each message alone would. And under
// posts one at a time from many connections, with two storing threads on
// busy CPUs: each connection's lines in each file are in the order sent.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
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
#include "test/support/pinned_server.h"
#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string& kReply = test::kSuccessReply;

using test::messageBody;

using test::countOf;

std::multiset<std::string> linesOf(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Sixteen connections post bursts of pipelined messages in turn to four
// users, to a name that is no file name and to a file that cannot be opened.
// Each user's file holds exactly the lines sent to it, each whole and once;
// each refused message has its line, and each unopenable one its two.
TEST(StoringTogether, PipelinedPostsToFewFilesAreStoredAsOneAtATime) {
  constexpr int kConnections = 16;
  constexpr int kBursts = 10;
  constexpr int kBurst = 24;
  const std::vector<std::string> kUsers = {"u0", "u1", "u2", "u3", "a/b", "u1", "dir", "u0"};
  test::ScratchDir dir;
  ASSERT_TRUE(std::filesystem::create_directory("dir.messages.log"));
  auto server = test::startServer();

  std::vector<std::map<std::string, std::vector<std::string>>> sent(kConnections);
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c)
    clients.emplace_back([&, c] {
      test::Connection connection;
      for (int b = 0, m = 0; b < kBursts; ++b) {
        std::string burst;
        for (int i = 0; i < kBurst; ++i, ++m) {
          const std::string& user = kUsers[(c + m) % kUsers.size()];
          std::string text = "c" + std::to_string(c) + "-m" + std::to_string(m) + std::string(m % 7 * 10, '.');
          sent[c][user].push_back(text);
          burst += test::postMessage(messageBody(user, text));
        }
        if (!connection.send(burst)) return;
        for (int i = 0; i < kBurst; ++i)
          if (test::parseResponse(connection.readResponse(20s)).body == kReply) ++answered;
      }
    });
  for (auto& client : clients) client.join();
  ASSERT_EQ(answered, kConnections * kBursts * kBurst);

  std::map<std::string, std::multiset<std::string>> expected;
  for (const auto& by_user : sent)
    for (const auto& [user, texts] : by_user) expected[user].insert(texts.begin(), texts.end());
  const std::size_t refused = expected["a/b"].size(), unopened = expected["dir"].size();
  for (const std::string user : {"u0", "u1", "u2", "u3"}) {
    std::string file = user + ".messages.log";
    EXPECT_TRUE(test::eventually([&] { return linesOf(test::readFile(file)) == expected[user]; }))
        << file << ": " << linesOf(test::readFile(file)).size() << " lines of " << expected[user].size();
    std::string content = test::readFile(file);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << file;
  }
  // The two kinds of lines may come from different storing threads: each
  // is waited for.
  EXPECT_TRUE(server->waitForErr(
      [&](const std::string& err) {
        return countOf(err, "invalid argument\n") >= unopened &&
               countOf(err, "username cannot be used as a file name") >= refused;
      },
      20s));
  std::string err = server->err();
  EXPECT_EQ(countOf(err, "username cannot be used as a file name"), refused);
  EXPECT_EQ(countOf(err, "open dir.messages.log: Is a directory\n"), unopened);
  EXPECT_EQ(countOf(err, "invalid argument\n"), unopened);
  EXPECT_FALSE(test::fileExists("a/b.messages.log"));
}

// Each message used to go to whichever storing thread was free: a message
// posted after the answer to the one before could be stored first when the
// thread holding the earlier one was taken off its CPU. Twelve connections
// post one message at a time to three users; the server, pinned to three
// CPUs, has two storing threads, and the CPUs are kept busy.
TEST(StoringInOrder, EachConnectionsLinesAreInTheOrderSent) {
  if (::access(test::kTaskset.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << test::kTaskset;
  constexpr int kConnections = 12;
  constexpr int kMessages = 150;
  const std::vector<std::string> kUsers = {"u0", "u1", "u2"};
  test::ScratchDir dir;
  std::vector<int> cpus = test::usableCpus(3);
  auto server = test::startPinnedServer(cpus);
  std::map<std::string, std::multiset<std::string>> expected;
  std::mutex expected_mutex;
  {
    test::BusyCpus busy(cpus);
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c)
      clients.emplace_back([&, c] {
        test::Connection connection;
        for (int m = 0; m < kMessages; ++m) {
          const std::string& user = kUsers[(c + m) % kUsers.size()];
          std::string text = "c" + std::to_string(c) + "-m" + std::to_string(m);
          {
            std::lock_guard lock(expected_mutex);
            expected[user].insert(text);
          }
          // Sent only once the one before is answered.
          ASSERT_TRUE(connection.send(test::postMessage(messageBody(user, text))));
          ASSERT_EQ(test::parseResponse(connection.readResponse(20s)).body, kReply) << text;
        }
      });
    for (auto& client : clients) client.join();
  }
  for (const std::string& user : kUsers) {
    std::string file = user + ".messages.log";
    ASSERT_TRUE(test::eventually([&] { return linesOf(test::readFile(file)) == expected[user]; }, 20s)) << file;
    // Each connection's lines, in the order they stand in the file.
    std::map<int, std::vector<int>> by_connection;
    std::istringstream in(test::readFile(file));
    for (std::string line; std::getline(in, line);) {
      std::size_t dash = line.find("-m");
      by_connection[std::stoi(line.substr(1, dash - 1))].push_back(std::stoi(line.substr(dash + 2)));
    }
    for (auto& [connection, numbers] : by_connection)
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()))
          << file << ", connection " << connection << ": " << testing::PrintToString(numbers);
  }
}

}  // namespace
