#pragma once

// vorn behind HAProxy as deploy/haproxy/ has it: nodes, each a `vorn
// --server` in a network namespace of its own joined to the test's namespace
// by a veth pair, and HAProxy in the test's namespace in front of them on
// port 6969. For the tests of deploy/.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/process.h"

namespace test {

// Sends one command to HAProxy's stats socket; its whole answer, or "".
std::string askHaproxy(const std::string& socket_path, const std::string& command);

// The fields of each server of backend `backend` in the answer to "show
// stat", by server name and then by column name ("status", "wredis", ...).
std::map<std::string, std::map<std::string, std::string>> serverStats(const std::string& stats,
                                                                      const std::string& backend = "vorn_nodes");

// Every line of every message log file in `dir`, as "file: line".
std::vector<std::string> storedLines(const std::string& dir);

struct Node {
  std::string dir;
  std::string address;
  std::unique_ptr<Child> server;
};

class BalancedNodesTest : public testing::Test {
 protected:
  // Skips where there is no haproxy, no root or no veth pairs.
  void SetUp() override;
  // Deleting one end deletes the pair now; the kernel would otherwise take
  // it down with the node's namespace only some time after the node ends.
  void TearDown() override;

  // Starts nodes 1 to `count`, node i at 10.69.<i>.2.
  void startNodes(int count);

  // HAProxy in the foreground on deploy/haproxy/<name>, adapted to this
  // machine, returned once its health checks have found every node serving.
  void startHaproxy(const std::string& name);

  std::string statsSocket() const { return dir_ / "admin.sock"; }
  std::map<std::string, std::map<std::string, std::string>> stats() const {
    return serverStats(askHaproxy(statsSocket(), "show stat\n"));
  }

  // Stops node `index` (0-based) the way systemd does, with SIGTERM; it
  // stores what it has answered before it ends.
  void stopNode(size_t index);
  // Stops every node still running; gives each node's stored lines.
  std::vector<std::vector<std::string>> stopNodes();

  ScratchDir dir_;
  std::string haproxy_;
  std::vector<Node> nodes_;
  std::vector<std::string> links_;
  std::unique_ptr<Child> balancer_;

 private:
  void startNode(int i);
  std::string adaptedConfig(const std::string& name);
};

}  // namespace test
