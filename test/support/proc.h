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

// The CPU time that the threads of `pid` running now have had, to the
// nanosecond (from each one's schedstat).
inline std::chrono::nanoseconds cpuTime(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return {};
  long long total = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    total += std::atoll(readFile(tasks + "/" + entry->d_name + "/schedstat").c_str());
  }
  ::closedir(dir);
  return std::chrono::nanoseconds(total);
}

// How many threads of `pid` are blocked in the system call `number` (from
// <sys/syscall.h>) now.
inline int threadsInSystemCall(pid_t pid, long number) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return 0;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The call's number first, or "running".
    std::string call = readFile(tasks + "/" + entry->d_name + "/syscall");
    if (!call.empty() && call[0] != 'r' && std::atol(call.c_str()) == number) ++count;
  }
  ::closedir(dir);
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
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return false;
  int named = 0, in_call = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string task = tasks + "/" + entry->d_name;
    if (readFile(task + "/comm") != name + "\n") continue;
    ++named;
    // The call's number and its arguments in hex, or "running".
    std::istringstream call(readFile(task + "/syscall"));
    long number = 0;
    std::string first;
    if (call >> number >> first && accepted(BlockedCall{number, std::strtoul(first.c_str(), nullptr, 16)})) ++in_call;
  }
  ::closedir(dir);
  return named > 0 && in_call == named;
}

}  // namespace test
