#include "server/message_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
// in a fragment; nothing else is remembered between messages. The next line
// written to such a file starts with a newline. That write is made under the
// lock, so that another message for the same file, stored at the same time,
// waits and then finds the fragment closed, rather than joining it.
std::mutex torn_mutex;
std::set<std::string> torn_names;  // guarded by torn_mutex
std::atomic<bool> any_torn{false};  // the common case takes no lock

// The line as the pieces it is written from: a newline that closes a
// fragment left by an earlier write, the message text, its newline. They go
// out together, so a large text is never copied to add its newline.
class Line {
 public:
  Line(bool after_fragment, std::string_view text) {
    if (after_fragment) pieces_[count_++] = {const_cast<char*>("\n"), 1};
    if (!text.empty()) pieces_[count_++] = {const_cast<char*>(text.data()), text.size()};
    pieces_[count_++] = {const_cast<char*>("\n"), 1};
  }

  // Writes the whole line; the file is in append mode, so the first write
  // puts the line at the end in one piece and only the rest of a short write
  // follows. `written` counts the bytes that reached the file, and
  // `ends_line` tells whether the last of them was a newline.
  bool write(int fd, std::size_t& written, bool& ends_line, int& error) {
    written = 0;
    iovec* piece = pieces_;
    std::size_t left = count_;
    while (left > 0) {
      ssize_t n = ::writev(fd, piece, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        return false;
      }
      written += static_cast<std::size_t>(n);
      for (auto done = static_cast<std::size_t>(n); done > 0;) {  // no piece is empty
        std::size_t taken = std::min(done, piece->iov_len);
        ends_line = static_cast<const char*>(piece->iov_base)[taken - 1] == '\n';
        piece->iov_base = static_cast<char*>(piece->iov_base) + taken;
        piece->iov_len -= taken;
        done -= taken;
        if (piece->iov_len == 0) {
          ++piece;
          --left;
        }
      }
    }
    return true;
  }

 private:
  iovec pieces_[3];
  std::size_t count_ = 0;
};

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
  std::unique_lock<std::mutex> after_fragment;
  if (any_torn.load(std::memory_order_acquire)) {
    after_fragment = std::unique_lock(torn_mutex);
    if (!torn_names.count(name)) after_fragment.unlock();
  }
  Line line(after_fragment.owns_lock(), message.Message);
  std::size_t written = 0;
  bool ends_line = false;
  int error = 0;
  bool whole = line.write(fd, written, ends_line, error);
  if (!whole) logError("write " + name + ": " + std::strerror(error));
  // A write that stored nothing leaves the file as it was.
  bool torn = !whole && written > 0 && !ends_line;
  if (torn || (after_fragment && written > 0)) {
    if (!after_fragment) after_fragment = std::unique_lock(torn_mutex);
    if (torn)
      torn_names.insert(name);
    else
      torn_names.erase(name);
    any_torn = !torn_names.empty();
  }
  ::close(fd);
  reserveDescriptor();
}
