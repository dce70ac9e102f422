#pragma once

// The rules of path cleaning carried out literally, one after another, by
// rewriting the text: a second opinion on cleanPath that shares nothing with
// it, for the routing tests and the routing fuzz target.

#include <cstddef>
#include <string>

namespace test {

inline std::string cleanPathStepByStep(std::string path) {
  if (path.empty()) path = "/";
  if (path[0] != '/') path.insert(0, "/");
  bool endedWithSlash = path.back() == '/';
  for (std::size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
  for (std::size_t at; (at = path.find("/./")) != std::string::npos;) path.erase(at, 2);
  if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) path.erase(path.size() - 1);
  for (;;) {
    std::size_t at = 0;
    for (; (at = path.find("/..", at)) != std::string::npos; ++at)
      if (at + 3 == path.size() || path[at + 3] == '/') break;
    if (at == std::string::npos) break;
    std::size_t before = at == 0 ? 0 : path.rfind('/', at - 1);
    path.erase(before, at + 3 - before);
    if (path.empty()) path = "/";
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (endedWithSlash && path != "/") path += '/';
  return path;
}

}  // namespace test
