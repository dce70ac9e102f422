/*
 * Runs the server on chosen CPUs and sets rival threads spinning on them; the numbers usableCpus
 * gives can go to startPinnedServer and BusyCpus alike.
 */
#include "test/support/pinned_server.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace test {

std::vector<int> usableCpus(std::size_t wanted) {
  cpu_set_t cpus;
  std::vector<int> usable;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return usable;
  for (int cpu = 0; cpu < CPU_SETSIZE && usable.size() < wanted; ++cpu)
    if (CPU_ISSET(cpu, &cpus)) usable.push_back(cpu);
  return usable;
}

std::unique_ptr<Child> startPinnedServer(const std::vector<int>& cpus, const std::string& redirect) {
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  // For CPUs 0 and 2 the list is "0,2". The shell's exec and then taskset's own each replace the
  // process and keep its pid, so signals sent through Child reach the server.
  auto server = std::make_unique<Child>(std::vector<std::string>{
      "/bin/sh", "-c", "exec " + kTaskset + " -c " + list + " " + vornBinary() + " --server" + redirect});
  if (!waitForPort()) ADD_FAILURE() << "the server did not start: " << server->err();
  return server;
}

BusyCpus::BusyCpus(const std::vector<int>& cpus) {
  for (int cpu : cpus)
    for (int i = 0; i < 2; ++i)
      spinners_.emplace_back([this, cpu] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);  // this thread only
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
}

BusyCpus::~BusyCpus() {
  // Set before the joins, since the spinners loop until they see it.
  stop_ = true;
  for (auto& spinner : spinners_) spinner.join();
}

}  // namespace test
