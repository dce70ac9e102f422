#include "server/message_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "log/console_log.h"

namespace {

// Writes the whole line; the file is in append mode, so the first write puts
// the line at the end in one piece and only the rest of a short write follows.
bool writeLine(int fd, std::string_view line, int& error) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void appendMessage(MessageEvent message) {
  if (message.Username.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    logError("username cannot be used as a file name: it holds \"/\" or a NUL byte");
    return;
  }
  std::string name = message.Username + ".messages.log";
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    logError("open " + name + ": " + std::strerror(errno));
    // Writing to no file fails like any write on a closed handle would.
    logError("invalid argument");
    return;
  }
  std::string line = std::move(message.Message);
  line.push_back('\n');
  int error = 0;
  if (!writeLine(fd, line, error)) logError("write " + name + ": " + std::strerror(error));
  ::close(fd);
}
