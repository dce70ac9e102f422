#include "sender/username_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "log/console_log.h"
#include "vorn/options.h"

namespace {

constexpr char kNoUsernameHint[] =
    "Please set a username first using the --username option. Ex: vorn --username \"jorv\"";

std::string systemError(const char* operation) {
  return std::string(operation) + " " + kUsernameFile + ": " + std::strerror(errno);
}

// The most bytes a username file may hold. The name becomes part of a file
// name on the server ("<name>.messages.log"), and Linux allows 255 bytes in
// one, so no usable name comes near this; 64 KiB leaves room for any name a
// person might write there and still bounds the time and memory that a huge
// file costs.
constexpr size_t kMaxUsernameFileBytes = 64 * 1024;

// Reads the whole file, or gives false when it cannot be opened or read,
// when it is not a regular file (a device such as /dev/zero never ends, a
// FIFO may never be written) or when it holds more than the bound.
bool readWholeFile(const char* path, std::string& content) {
  // O_NONBLOCK: opening a FIFO that has no writer would otherwise wait for
  // one; for a regular file it changes nothing.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxUsernameFileBytes)) {
    ::close(fd);
    return false;
  }
  // The file may still grow while it is read: at most one byte beyond the
  // bound is taken, which is enough to tell.
  char buffer[4096];
  for (;;) {
    size_t room = kMaxUsernameFileBytes + 1 - content.size();
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxUsernameFileBytes) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

void createUsernameFile() {
  const std::string& name = options.MessageSender;
  int fd = ::open(kUsernameFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) logFatal(systemError("open"));
  size_t written = 0;
  while (written < name.size()) {
    ssize_t n = ::write(fd, name.data() + written, name.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) logFatal(systemError("write"));
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  logLine("Username has been set to: " + name);
}

void readUsernameFile() {
  std::string name;
  if (!readWholeFile(kUsernameFile, name) || name.empty()) logFatal(kNoUsernameHint);
  options.MessageSender = std::move(name);
}
