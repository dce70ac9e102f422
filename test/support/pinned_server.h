#pragma once

// A server pinned to a few CPUs, which fixes how many event loops and storing
// threads it has (one loop per CPU, a storing thread per two loops, at most
// two).

#include <memory>
#include <string>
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

}  // namespace test
