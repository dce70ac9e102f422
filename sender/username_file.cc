#include "sender/username_file.h"

#include <fcntl.h>
#include <unistd.h>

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

// Reads the whole file, or gives false when it cannot be opened or read.
bool readWholeFile(const char* path, std::string& content) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // EISDIR for a directory lands here
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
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
  logLine("Username has been set to: " + name + "\n");
}

void readUsernameFile() {
  std::string name;
  if (!readWholeFile(kUsernameFile, name) || name.empty()) logFatal(kNoUsernameHint);
  options.MessageSender = std::move(name);
}
