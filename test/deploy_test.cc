// vorn behind HAProxy as deploy/haproxy/ has it: two nodes, each a `vorn
// --server` in a network namespace of its own, joined to this test's
// namespace by a veth pair, and HAProxy here in front of them on port 6969.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/process.h"
#include "test/support/programs.h"
#include "test/support/shown.h"

namespace {

using namespace test;
using testing::HasSubstr;

const char kReplyBody[] = "{\"code\":\"success\",\"message\":\"Message has been received successfully!\"}\n";

// Sends one command to HAProxy's stats socket; its whole answer, or "".
std::string askHaproxy(const std::string& socket_path, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

// The check status of each server of the backend, from "show stat".
std::map<std::string, std::string> serverChecks(const std::string& stats) {
  std::map<std::string, std::string> checks;
  std::istringstream lines(stats);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    // pxname, svname, ... status is field 18, check_status field 37.
    if (fields.size() > 36 && fields[0] == "vorn_nodes" && fields[1] != "BACKEND")
      checks[fields[1]] = fields[17] + " " + fields[36];
  }
  return checks;
}

// Every line of every message log file in `dir`, as "file: line".
std::vector<std::string> storedLines(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (!name.ends_with(".messages.log")) continue;
    std::istringstream text(readFile(entry.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(name + ": " + line);
  }
  return lines;
}

struct Node {
  std::string dir;
  std::string address;
  std::unique_ptr<Child> server;
};

class BalancedNodes : public testing::Test {
 protected:
  void SetUp() override {
    haproxy_ = findProgram("haproxy");
    if (haproxy_.empty())
      GTEST_SKIP() << "haproxy is not installed (Debian package haproxy, which make test installs)";
    if (!isMachineRoot()) GTEST_SKIP() << "needs root: veth pairs, and HAProxy switching to its user";
    for (const char* tool : {"ip", "nsenter", "unshare"})
      ASSERT_NE(findProgram(tool), "") << tool << " is missing (iproute2, util-linux)";
    for (int i = 1; i <= 2; ++i) {
      startNode(i);
      if (IsSkipped() || HasFatalFailure()) return;
    }
  }

  // `vorn --server` in a namespace of its own, reached at 10.69.<i>.2 over
  // a veth pair: the addresses exist only between this test's namespaces.
  void startNode(int i) {
    Node node;
    node.dir = dir_ / ("node" + std::to_string(i));
    std::filesystem::create_directory(node.dir);
    node.address = "10.69." + std::to_string(i) + ".2";
    RunOptions options;
    options.cwd = node.dir;
    node.server = std::make_unique<Child>(
        std::vector<std::string>{findProgram("unshare"), "-n", vornBinary(), "--server"}, options);
    ASSERT_TRUE(node.server->waitForErr("Waiting for incoming messages...")) << node.server->err();
    std::string pid = std::to_string(node.server->pid());
    std::string outside = "vb" + std::to_string(i), inside = "vn" + std::to_string(i);
    RunResult link = run({findProgram("ip"), "link", "add", outside, "type", "veth", "peer", "name", inside,
                          "netns", pid});
    if (link.exit_status != 0 && std::regex_search(link.err, std::regex("not supported|Unknown device type")))
      GTEST_SKIP() << "no veth pairs here: " << link.err;
    ASSERT_EQ(link.exit_status, 0) << link.err;
    links_.push_back(outside);
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {findProgram("ip"), "addr", "add", "10.69." + std::to_string(i) + ".1/24", "dev", outside},
             {findProgram("ip"), "link", "set", outside, "up"},
             {findProgram("nsenter"), "-t", pid, "-n", findProgram("ip"), "addr", "add",
              node.address + "/24", "dev", inside},
             {findProgram("nsenter"), "-t", pid, "-n", findProgram("ip"), "link", "set", inside, "up"}}) {
      RunResult r = run(command);
      ASSERT_EQ(r.exit_status, 0) << shownArgs(command) << ": " << r.err;
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!Connection(6969, node.address).connected()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "node " << i << " does not take connections";
      std::this_thread::sleep_for(20ms);
    }
    nodes_.push_back(std::move(node));
  }

  // deploy/haproxy/<name> as it stands, but for what differs on a test
  // machine: the nodes' addresses, the stats socket and the certificate in
  // the scratch directory, and a connection limit within the descriptor
  // limit that this machine lets HAProxy have.
  std::string adaptedConfig(const std::string& name) {
    std::string text = readFile(std::string(VORN_SOURCE_DIR) + "/deploy/haproxy/" + name);
    EXPECT_NE(text, "") << name;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    rlim_t maxconn = 100000;  // as the example has it
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2 * maxconn + 1000)
      maxconn = files.rlim_max > 1200 ? (files.rlim_max - 1000) / 2 : 100;
    std::istringstream lines(text);
    std::string adapted;
    size_t servers = 0;
    const std::regex server_line(R"(^(\s*server\s+\S+\s+)\S+(:6969.*)$)");
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_match(line, match, server_line) && servers < nodes_.size()) {
        line = match[1].str() + nodes_[servers++].address + match[2].str();
      } else if (std::regex_search(line, std::regex(R"(^\s*maxconn \d+$)"))) {
        line = "\tmaxconn " + std::to_string(maxconn);
      }
      line = std::regex_replace(line, std::regex("/run/haproxy/admin.sock"), statsSocket());
      line = std::regex_replace(line, std::regex("/etc/haproxy/certs/vorn.pem"), dir_ / "vorn.pem");
      adapted += line + "\n";
    }
    EXPECT_EQ(servers, nodes_.size()) << name << " should balance over " << nodes_.size() << " nodes";
    return adapted;
  }

  // Deleting one end deletes the pair now; the kernel would otherwise take
  // it down with the node's namespace only some time after the node ends.
  void TearDown() override {
    for (const auto& link : links_) run({findProgram("ip"), "link", "del", link});
  }

  std::string statsSocket() const { return dir_ / "admin.sock"; }

  // HAProxy in the foreground on the adapted configuration, returned once
  // its health checks have found every node serving.
  void startHaproxy(const std::string& name) {
    writeFile(dir_ / name, adaptedConfig(name));
    balancer_ = std::make_unique<Child>(std::vector<std::string>{haproxy_, "-db", "-f", dir_ / name});
    auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      auto checks = serverChecks(askHaproxy(statsSocket(), "show stat\n"));
      bool all_up = checks.size() == nodes_.size();
      for (const auto& [server, check] : checks) all_up = all_up && check == "UP L7OK";
      if (all_up) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "HAProxy does not find the nodes serving\n"
          << balancer_->err();
      std::this_thread::sleep_for(50ms);
    }
  }

  // Stops every node the way systemd does, with SIGTERM; each stores what it
  // has answered before it ends. Gives each node's stored lines.
  std::vector<std::vector<std::string>> stopNodes() {
    std::vector<std::vector<std::string>> stored;
    for (auto& node : nodes_) {
      node.server->signal(SIGTERM);
      EXPECT_EQ(node.server->wait(), 128 + SIGTERM) << node.server->err();
      stored.push_back(storedLines(node.dir));
    }
    return stored;
  }

  ScratchDir dir_;
  std::string haproxy_;
  std::vector<Node> nodes_;
  std::vector<std::string> links_;
  std::unique_ptr<Child> balancer_;
};

TEST_F(BalancedNodes, EveryMessageIsStoredOnceOnOneOfTheNodes) {
  ASSERT_NO_FATAL_FAILURE(startHaproxy("haproxy.cfg"));
  constexpr int kConnections = 50, kPerConnection = 200;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      Connection connection;
      for (int m = 0; m < kPerConnection; ++m) {
        std::string body = R"({"username":"user)" + std::to_string(c % 8) + R"(","message":"message )" +
                           std::to_string(c) + "-" + std::to_string(m) + R"("})";
        Response reply;
        if (connection.send(postMessage(body))) reply = parseResponse(connection.readResponse());
        if (reply.status != 200 || reply.body != kReplyBody) {
          std::lock_guard lock(failures_mutex);
          failures.push_back("connection " + std::to_string(c) + " message " + std::to_string(m) + ": " +
                             reply.status_line);
          return;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_THAT(failures, testing::IsEmpty());

  std::vector<std::vector<std::string>> stored = stopNodes();
  std::map<std::string, int> copies;
  for (const auto& lines : stored)
    for (const auto& line : lines) ++copies[line];
  int missing = 0, doubled = 0;
  for (int c = 0; c < kConnections; ++c)
    for (int m = 0; m < kPerConnection; ++m) {
      std::string line = "user" + std::to_string(c % 8) + ".messages.log: message " + std::to_string(c) + "-" +
                         std::to_string(m);
      int count = copies[line];
      missing += count == 0;
      doubled += count > 1;
      copies.erase(line);
    }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_THAT(copies, testing::IsEmpty()) << "lines that were never posted";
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
  RunResult made = run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=vorn.test", "-addext",
                        "subjectAltName=DNS:vorn.test", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  writeFile(dir_ / "vorn.pem", readFile(dir_ / "cert.pem") + readFile(dir_ / "key.pem"));
  ASSERT_NO_FATAL_FAILURE(startHaproxy("haproxy-tls.cfg"));

  constexpr int kPosts = 10;
  for (int k = 0; k < kPosts; ++k) {
    std::string body = R"({"username":"ada","message":"secret )" + std::to_string(k) + R"("})";
    RunResult r = run({curl, "-sS", "--fail", "--cacert", dir_ / "cert.pem", "--resolve", "vorn.test:443:127.0.0.1",
                       "-H", "Content-Type: application/json", "--data-binary", body, "https://vorn.test/msg"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, kReplyBody);
  }
  Response plain = parseResponse(exchange(postMessage(R"({"username":"ada","message":"plain"})")));
  EXPECT_EQ(plain.status, 200);

  std::multiset<std::string> stored;
  for (const auto& lines : stopNodes()) stored.insert(lines.begin(), lines.end());
  std::multiset<std::string> expected{"ada.messages.log: plain"};
  for (int k = 0; k < kPosts; ++k) expected.insert("ada.messages.log: secret " + std::to_string(k));
  EXPECT_EQ(stored, expected);
}

}  // namespace
