#pragma once

// A file system of its own for a test that fills it: a small tmpfs mounted
// over the test's scratch directory in a mount namespace of the test
// process; and what a file with a fragment holds after it.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "test/support/process.h"

namespace test {

// Enters a mount namespace of its own and mounts a small tmpfs on `dir`.
// Must run before the test starts any thread. Gives a reason when it cannot.
inline std::string mountSmallFileSystem(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0777") != 0)
    return std::string("cannot mount tmpfs: ") + std::strerror(errno);
  return "";
}

// Unmounts what mountSmallFileSystem mounted, so the scratch directory can go.
struct Unmount {
  std::string dir;
  ~Unmount() {
    if (::chdir("/") == 0) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

// Fills the file system that holds the working directory, then frees
// `free_bytes` of it again. Gives the filler's descriptor, or -1 when the
// working directory is on a file system larger than a small one should be.
inline int fillFileSystem(std::size_t free_bytes) {
  struct statvfs here;
  if (::statvfs(".", &here) != 0 || here.f_blocks * here.f_frsize > (std::uint64_t{16} << 20)) return -1;
  // Not inherited by the server, which would keep the space taken.
  int fd = ::open("filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string block(4096, 'f');
  off_t size = 0;
  for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
  if (::ftruncate(fd, size - static_cast<off_t>(free_bytes)) != 0) return -1;
  return fd;
}

// The lines of `file` after `fragment`, which must be how the file starts,
// followed by the newline that closes it; none when the file does not start
// so.
inline std::multiset<std::string> linesAfterFragment(const std::string& file, const std::string& fragment) {
  std::string content = readFile(file);
  std::multiset<std::string> lines;
  if (content.compare(0, fragment.size() + 1, fragment + "\n") != 0) return lines;
  std::istringstream rest(content.substr(fragment.size() + 1));
  for (std::string line; std::getline(rest, line);) lines.insert(line);
  return lines;
}

}  // namespace test
