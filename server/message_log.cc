#include "server/message_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "log/console_log.h"

namespace {

// This thread's descriptor in reserve, or -1.
thread_local int spare_descriptor = -1;

// The files whose last write stored only part of its line, so that they end
// in a fragment. Nothing else is remembered between messages.
class TornFiles {
 public:
  bool contains(const std::string& name) {
    if (count_.load(std::memory_order_relaxed) == 0) return false;  // the common case takes no lock
    std::lock_guard lock(mutex_);
    return names_.count(name) > 0;
  }
  void mark(const std::string& name, bool torn) {
    if (!torn && count_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mutex_);
    if (torn)
      names_.insert(name);
    else
      names_.erase(name);
    count_.store(names_.size(), std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> names_;
  std::atomic<std::size_t> count_{0};
};

TornFiles torn_files;

// Writes the whole line; the file is in append mode, so the first write puts
// the line at the end in one piece and only the rest of a short write follows.
// `written` counts the bytes that reached the file.
bool writeLine(int fd, std::string_view line, std::size_t& written, int& error) {
  written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

int openForAppending(const std::string& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || spare_descriptor < 0) return fd;
  // Out of descriptors: the one in reserve makes room for this open.
  ::close(spare_descriptor);
  spare_descriptor = -1;
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

void reserveDescriptor() {
  if (spare_descriptor < 0) spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void appendMessage(MessageEvent message) {
  if (message.Username.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    logError("username cannot be used as a file name: it holds \"/\" or a NUL byte");
    return;
  }
  std::string name = message.Username + ".messages.log";
  int fd = openForAppending(name);
  int open_error = errno;
  if (fd < 0) {
    reserveDescriptor();
    logError("open " + name + ": " + std::strerror(open_error));
    // Writing to no file fails like any write on a closed handle would.
    logError("invalid argument");
    return;
  }
  std::string line = std::move(message.Message);
  if (torn_files.contains(name)) line.insert(line.begin(), '\n');
  line.push_back('\n');
  std::size_t written = 0;
  int error = 0;
  bool whole = writeLine(fd, line, written, error);
  if (!whole) logError("write " + name + ": " + std::strerror(error));
  // A write that stored nothing leaves the file as it was.
  if (whole || written > 0) torn_files.mark(name, line[written - 1] != '\n');
  ::close(fd);
  reserveDescriptor();
}
