/*
 * Runs real server processes in network namespaces behind a real HAProxy and reads back what they
 * stored. Nodes have to be started before HAProxy, since its configuration is filled in from the
 * addresses in nodes_ and it counts as ready once its statistics list that same number of servers.
 * Those statistics travel as CSV text: askHaproxy fetches them over a Unix socket, serverStats
 * turns them into maps, and startHaproxy polls the result. Log files are read after a node has
 * stopped, because it may still be storing messages until then.
 */
#include "test/support/balanced_nodes.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include "test/support/eventually.h"
#include "test/support/programs.h"
#include "test/support/shown.h"

namespace test {
namespace {

// Splits at every comma and knows no quoting. Empty fields in the middle stay, but nothing is
// added after a final comma: "a,,b," gives "a", "" and "b".
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream row(line);
  for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
  return fields;
}

}  // namespace

std::string askHaproxy(const std::string& socket_path, const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  // The two seconds limit each read, not the whole answer. A read that times out ends the loop
  // below, and what came before it is returned.
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
    char buffer[4096];
    // The answer has no length in front, so it is read until HAProxy closes the connection.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

std::map<std::string, std::map<std::string, std::string>> serverStats(const std::string& stats,
                                                                      const std::string& backend) {
  std::map<std::string, std::map<std::string, std::string>> servers;
  std::istringstream lines(stats);
  std::vector<std::string> columns;
  for (std::string line; std::getline(lines, line);) {
    // The header row names the columns for the rows after it. Without its "# " the first name
    // matches like the others; rows before a header would add nothing, as there are no columns
    // yet.
    if (line.starts_with("# ")) {
      columns = csvFields(line.substr(2));
      continue;
    }
    std::vector<std::string> fields = csvFields(line);
    // An empty line gives no fields, hence the size check before the first two are read. The row
    // named BACKEND sums up the backend and is no server.
    if (fields.size() < 2 || fields[0] != backend || fields[1] == "BACKEND") continue;
    for (size_t i = 0; i < fields.size() && i < columns.size(); ++i) servers[fields[1]][columns[i]] = fields[i];
  }
  return servers;
}

// Lines of one file keep their order, but the files come in whatever order the directory gives
// them, so a comparison across files must not depend on it.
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

void BalancedNodesTest::SetUp() {
  haproxy_ = findProgram("haproxy");
  if (haproxy_.empty())
    GTEST_SKIP() << "haproxy is not installed (Debian package haproxy, which make test installs)";
  if (!isMachineRoot()) GTEST_SKIP() << "needs root: veth pairs, and HAProxy switching to its user";
  for (const char* tool : {"ip", "nsenter", "unshare"})
    ASSERT_NE(findProgram(tool), "") << tool << " is missing (iproute2, util-linux)";
}

void BalancedNodesTest::startNodes(int count) {
  for (int i = 1; i <= count; ++i) {
    startNode(i);
    // A skip or a failed assertion in startNode returns from that function only, so the loop has
    // to look for it before going on to the next node.
    if (IsSkipped() || HasFatalFailure()) return;
  }
}

// `vorn --server` in a namespace of its own, reached at 10.69.<i>.2 over
// a veth pair: the addresses exist only between this test's namespaces.
void BalancedNodesTest::startNode(int i) {
  Node node;
  node.dir = dir_ / ("node" + std::to_string(i));
  std::filesystem::create_directory(node.dir);
  node.address = "10.69." + std::to_string(i) + ".2";
  RunOptions options;
  options.cwd = node.dir;
  // unshare replaces itself with the server instead of forking, so the child's pid is the server's
  // own: it names the namespace below, and stopNode's signal reaches the server.
  node.server = std::make_unique<Child>(
      std::vector<std::string>{findProgram("unshare"), "-n", vornBinary(), "--server"}, options);
  // This wait also orders the steps: once the server speaks, unshare has entered the new
  // namespace. Earlier, the pid could still stand for the test's own namespace, and the peer would
  // land there.
  ASSERT_TRUE(node.server->waitForErr("Waiting for incoming messages...")) << node.server->err();
  std::string pid = std::to_string(node.server->pid());
  std::string outside = "vb" + std::to_string(i), inside = "vn" + std::to_string(i);
  RunResult link =
      run({findProgram("ip"), "link", "add", outside, "type", "veth", "peer", "name", inside, "netns", pid});
  if (link.exit_status != 0 && std::regex_search(link.err, std::regex("not supported|Unknown device type")))
    GTEST_SKIP() << "no veth pairs here: " << link.err;
  ASSERT_EQ(link.exit_status, 0) << link.err;
  // Noted before the addresses are set, so that TearDown deletes the pair even when a later step
  // fails.
  links_.push_back(outside);
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {findProgram("ip"), "addr", "add", "10.69." + std::to_string(i) + ".1/24", "dev", outside},
           {findProgram("ip"), "link", "set", outside, "up"},
           {findProgram("nsenter"), "-t", pid, "-n", findProgram("ip"), "addr", "add", node.address + "/24", "dev",
            inside},
           {findProgram("nsenter"), "-t", pid, "-n", findProgram("ip"), "link", "set", inside, "up"}}) {
    RunResult r = run(command);
    ASSERT_EQ(r.exit_status, 0) << shownArgs(command) << ": " << r.err;
  }
  ASSERT_TRUE(eventually([&] { return Connection(6969, node.address).connected(); }, 10s))
      << "node " << i << " does not take connections";
  // Only a node that takes connections gets here, so nodes_[0] is node 1, and so on without gaps.
  nodes_.push_back(std::move(node));
}

// deploy/haproxy/<name> as it stands, but for what differs on a test
// machine: the nodes' addresses, the stats socket and the certificate in
// the scratch directory, and a connection limit within the descriptor
// limit that this machine lets HAProxy have.
std::string BalancedNodesTest::adaptedConfig(const std::string& name) {
  std::string text = readFile(std::string(VORN_SOURCE_DIR) + "/deploy/haproxy/" + name);
  EXPECT_NE(text, "") << name;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  rlim_t maxconn = 100000;  // as the example has it
  // Leaves 1000 descriptors aside and counts two for each connection, one to the client and one to
  // the node. The example's 100000 thus needs 201000; a hard limit of 4096 gives (4096 - 1000) / 2
  // = 1548.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2 * maxconn + 1000)
    maxconn = files.rlim_max > 1200 ? (files.rlim_max - 1000) / 2 : 100;
  std::istringstream lines(text);
  std::string adapted;
  size_t servers = 0;
  const std::regex server_line(R"(^(\s*server\s+\S+\s+)\S+(:6969.*)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    // The first server line gets the first node's address, the second the next. The name before
    // the address and everything from ":6969" on stay as they are.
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

void BalancedNodesTest::TearDown() {
  for (const auto& link : links_) run({findProgram("ip"), "link", "del", link});
}

void BalancedNodesTest::startHaproxy(const std::string& name) {
  writeFile(dir_ / name, adaptedConfig(name));
  balancer_ = std::make_unique<Child>(std::vector<std::string>{haproxy_, "-db", "-f", dir_ / name});
  auto allUp = [&] {
    auto servers = stats();
    // Comparing the counts also keeps an empty answer, as from a stats socket not open yet, from
    // passing as all up.
    bool all_up = servers.size() == nodes_.size();
    for (auto& [server, fields] : servers)
      all_up = all_up && fields["status"] == "UP" && fields["check_status"] == "L7OK";
    return all_up;
  };
  ASSERT_TRUE(eventually(allUp, 15s)) << "HAProxy does not find the nodes serving\n" << balancer_->err();
}

void BalancedNodesTest::stopNode(size_t index) {
  Node& node = nodes_.at(index);
  node.server->signal(SIGTERM);
  EXPECT_EQ(node.server->wait(), 128 + SIGTERM) << node.server->err();
}

std::vector<std::vector<std::string>> BalancedNodesTest::stopNodes() {
  std::vector<std::vector<std::string>> stored;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // A wait of no length that gives -1 is taken to mean still running. Nodes the test stopped
    // earlier are not signalled again, yet their lines are collected, so result i belongs to node
    // i.
    if (nodes_[i].server->wait(0ms) == -1) stopNode(i);
    stored.push_back(storedLines(nodes_[i].dir));
  }
  return stored;
}

}  // namespace test
