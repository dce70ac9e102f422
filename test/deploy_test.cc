// vorn behind HAProxy in TCP mode as deploy/haproxy/haproxy.cfg has it, and
// its TLS variant: two nodes, each a `vorn --server` in a network namespace
// of its own, joined to this test's namespace by a veth pair, and HAProxy
// here in front of them on port 6969.

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/balanced_nodes.h"
#include "test/support/expected.h"
#include "test/support/process.h"
#include "test/support/programs.h"

namespace {

using namespace test;
using testing::HasSubstr;

// The two-node set-up of deploy/haproxy/haproxy.cfg and its TLS variant.
class BalancedNodes : public BalancedNodesTest {
 protected:
  // Starts the nodes on top of the base set-up, so each test body begins with both running and has
  // only HAProxy left to start.
  void SetUp() override {
    BalancedNodesTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be looked for here before any node is started.
    if (IsSkipped() || HasFatalFailure()) return;
    startNodes(2);
  }
};

// Posts 50 x 200 = 10000 messages, each with a text of its own, then counts the stored lines by
// text to tell lost, doubled and foreign ones apart.
TEST_F(BalancedNodes, EveryMessageIsStoredOnceOnOneOfTheNodes) {
  ASSERT_NO_FATAL_FAILURE(startHaproxy("haproxy.cfg"));
  constexpr int kConnections = 50, kPerConnection = 200;
  // Guards failures, the one object that the client threads write in common.
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    // c is captured by value because the loop changes it while the thread runs; the references
    // stay valid because the threads are joined below.
    clients.emplace_back([&, c] {
      Connection connection;
      for (int m = 0; m < kPerConnection; ++m) {
        // Connections share eight users, so several append to one log at once: connection 9,
        // message 4 posts "message 9-4" as user1, as do connections 1 and 17.
        std::string body = R"({"username":"user)" + std::to_string(c % 8) + R"(","message":"message )" +
                           std::to_string(c) + "-" + std::to_string(m) + R"("})";
        Response reply;
        // After a failed send, reply stays as constructed and goes through the same check as a bad
        // answer.
        if (connection.send(postMessage(body))) reply = parseResponse(connection.readResponse());
        if (reply.status != 200 || reply.body != kSuccessReply) {
          std::lock_guard lock(failures_mutex);
          failures.push_back("connection " + std::to_string(c) + " message " + std::to_string(m) + ": " +
                             reply.status_line);
          // The first failure ends this connection, so its unsent messages also count as missing
          // below.
          return;
        }
      }
    });
  }
  // Joining comes before failures is read without the lock and before the nodes are stopped.
  for (auto& client : clients) client.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_THAT(failures, testing::IsEmpty());

  std::vector<std::vector<std::string>> stored = stopNodes();
  std::map<std::string, int> copies;
  // Counts are summed over both nodes, so a copy on each shows up as 2, just like two copies on
  // one.
  for (const auto& lines : stored)
    for (const auto& line : lines) ++copies[line];
  int missing = 0, doubled = 0;
  for (int c = 0; c < kConnections; ++c)
    for (int m = 0; m < kPerConnection; ++m) {
      std::string line = "user" + std::to_string(c % 8) + ".messages.log: message " + std::to_string(c) + "-" +
                         std::to_string(m);
      // Indexing adds a zero entry for an absent line; the erase below removes it again, leaving
      // only lines that no client posted.
      int count = copies[line];
      missing += count == 0;
      doubled += count > 1;
      copies.erase(line);
    }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_THAT(copies, testing::IsEmpty()) << "lines that were never posted";
  // Asks for at least one line on each node, not for an even split.
  for (size_t i = 0; i < stored.size(); ++i)
    EXPECT_GT(stored[i].size(), 0u) << "node " << i + 1 << " took no share";
  std::printf("%d messages on %d connections in %.2f s through HAProxy; node1 stored %zu, node2 %zu\n",
              kConnections * kPerConnection, kConnections, seconds, stored[0].size(), stored[1].size());
}

TEST_F(BalancedNodes, TheSenderPostsThroughTheBalancer) {
  ASSERT_NO_FATAL_FAILURE(startHaproxy("haproxy.cfg"));
  ScratchDir sender;
  writeFile(".vorn-username", "jorv");
  constexpr int kSends = 10;
  for (int k = 0; k < kSends; ++k) {
    RunResult r = runVorn({"--msg", "hello " + std::to_string(k)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Message has been received successfully!")) << r.err;
  }
  // A multiset ignores which node took a message and in what order, but still shows a duplicate.
  std::multiset<std::string> stored;
  for (const auto& lines : stopNodes()) stored.insert(lines.begin(), lines.end());
  std::multiset<std::string> expected;
  for (int k = 0; k < kSends; ++k) expected.insert("jorv.messages.log: hello " + std::to_string(k));
  EXPECT_EQ(stored, expected);
}

// The TLS variant: HTTPS on 443 ends at HAProxy, the nodes get plain HTTP,
// and the plain port stays open for vorn's own sender.
TEST_F(BalancedNodes, TlsVariantHandsPlainHttpToTheNodes) {
  std::string openssl = findProgram("openssl"), curl = findProgram("curl");
  if (openssl.empty() || curl.empty())
    GTEST_SKIP() << "needs openssl and curl (Debian packages of the same names; make test installs them)";
  // The certificate is self-signed, so it can serve as its own CA for curl below; -nodes leaves
  // the key without a passphrase.
  RunResult made = run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=vorn.test", "-addext",
                        "subjectAltName=DNS:vorn.test", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  // HAProxy reads certificate and key from one PEM file, which must exist before it starts.
  writeFile(dir_ / "vorn.pem", readFile(dir_ / "cert.pem") + readFile(dir_ / "key.pem"));
  ASSERT_NO_FATAL_FAILURE(startHaproxy("haproxy-tls.cfg"));

  constexpr int kPosts = 10;
  for (int k = 0; k < kPosts; ++k) {
    std::string body = R"({"username":"ada","message":"secret )" + std::to_string(k) + R"("})";
    // --resolve spares a DNS lookup yet keeps the name that the certificate is checked against;
    // --fail turns an HTTP error status into a non-zero exit.
    RunResult r = run({curl, "-sS", "--fail", "--cacert", dir_ / "cert.pem", "--resolve", "vorn.test:443:127.0.0.1",
                       "-H", "Content-Type: application/json", "--data-binary", body, "https://vorn.test/msg"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kSuccessReply);
  }
  Response plain = parseResponse(exchange(postMessage(R"({"username":"ada","message":"plain"})")));
  EXPECT_EQ(plain.status, 200);

  std::multiset<std::string> stored;
  for (const auto& lines : stopNodes()) stored.insert(lines.begin(), lines.end());
  // One plain post and ten over TLS make eleven lines, all in ada's log whichever port they came
  // through.
  std::multiset<std::string> expected{"ada.messages.log: plain"};
  for (int k = 0; k < kPosts; ++k) expected.insert("ada.messages.log: secret " + std::to_string(k));
  EXPECT_EQ(stored, expected);
}

}  // namespace
