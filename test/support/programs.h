#pragma once

// Finding the system's tools that some tests drive, and whether the tests
// may do what only root can.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

// The path of a program on PATH or in the system directories, or "" when it
// is not installed.
inline std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    std::string path = dir + "/" + name;
    if (!dir.empty() && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Root of the machine's own user namespace, not of the one that the test
// main makes for an unprivileged user, where a switch to another user fails.
inline bool isMachineRoot() {
  std::ifstream map("/proc/self/uid_map");
  long inside = -1, outside = -1, count = 0;
  map >> inside >> outside >> count;
  return ::geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295L;
}

}  // namespace test
