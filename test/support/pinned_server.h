#pragma once

// A server pinned to a few CPUs, which fixes how many event loops and storing
// threads it has (one loop per CPU, a storing thread per two loops, at most
// two).

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/support/process.h"

namespace test {

inline const std::string kTaskset = "/usr/bin/taskset";

// Up to `wanted` of the CPUs this test may run on.
std::vector<int> usableCpus(std::size_t wanted);

// `vorn --server` in the working directory, pinned to `cpus`; `redirect` is
// added to its command line in the shell. Returned once it takes
// connections.
std::unique_ptr<Child> startPinnedServer(const std::vector<int>& cpus, const std::string& redirect = "");

// Threads that keep `cpus` busy for their lifetime, two per CPU, so that the
// server's threads there are taken off their CPU at any point.
class BusyCpus {
 public:
  explicit BusyCpus(const std::vector<int>& cpus);
  ~BusyCpus();
  BusyCpus(const BusyCpus&) = delete;
  BusyCpus& operator=(const BusyCpus&) = delete;

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> spinners_;
};

}  // namespace test
