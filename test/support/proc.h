#pragma once

// What the system tells of another process under /proc: its memory, the
// CPU time of its threads, and the system calls they are in.

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "test/support/process.h"

namespace test {

// A size from /proc/<pid>/status, such as "VmRSS:" or "VmHWM:", in bytes;
// -1 when it is not there.
inline long statusBytes(pid_t pid, const std::string& key) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size()) * 1024;
  return -1;
}

// Calls `visit` with the directory under /proc of each thread of `pid`
// running now (none when the process is gone).
template <typename Visit>
void forEachThread(pid_t pid, Visit visit) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') visit(tasks + "/" + entry->d_name);
  ::closedir(dir);
}

// The CPU time that the threads of `pid` running now have had, to the
// nanosecond (from each one's schedstat).
inline std::chrono::nanoseconds cpuTime(pid_t pid) {
  long long total = 0;
  forEachThread(pid, [&](const std::string& task) { total += std::atoll(readFile(task + "/schedstat").c_str()); });
  return std::chrono::nanoseconds(total);
}

// How many times the threads of `pid` named `name` have waited for
// something, giving up their CPU (their voluntary context switches).
inline long waitsOfNamedThreads(pid_t pid, const std::string& name) {
  long total = 0;
  forEachThread(pid, [&](const std::string& task) {
    if (readFile(task + "/comm") != name + "\n") return;
    std::istringstream status(readFile(task + "/status"));
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key, 0) == 0) total += std::atol(line.c_str() + key.size());
  });
  return total;
}

// How many threads of `pid` are blocked in the system call `number` (from
// <sys/syscall.h>) now.
inline int threadsInSystemCall(pid_t pid, long number) {
  int count = 0;
  forEachThread(pid, [&](const std::string& task) {
    // The call's number first, or "running".
    std::string call = readFile(task + "/syscall");
    if (!call.empty() && call[0] != 'r' && std::atol(call.c_str()) == number) ++count;
  });
  return count;
}

// A system call a thread is blocked in: its number (from <sys/syscall.h>)
// and first argument, from /proc/<pid>/task/<tid>/syscall.
struct BlockedCall {
  long number;
  unsigned long first;
};

// Whether every thread of `pid` named `name` is blocked now in a system call
// that `accepted` takes (and there is at least one).
template <typename Accepted>
bool allNamedThreadsBlockedIn(pid_t pid, const std::string& name, Accepted accepted) {
  int named = 0, in_call = 0;
  forEachThread(pid, [&](const std::string& task) {
    if (readFile(task + "/comm") != name + "\n") return;
    ++named;
    // The call's number and its arguments in hex, or "running".
    std::istringstream call(readFile(task + "/syscall"));
    long number = 0;
    std::string first;
    if (call >> number >> first && accepted(BlockedCall{number, std::strtoul(first.c_str(), nullptr, 16)})) ++in_call;
  });
  return named > 0 && in_call == named;
}

}  // namespace test
