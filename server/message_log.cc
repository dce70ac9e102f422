#include "server/message_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>
#include <string>
#include <string_view>

#include "log/console_log.h"

namespace {

// This thread's descriptor in reserve, or -1.
thread_local int spare_descriptor = -1;

// A file as the system knows it, whatever name it has now: a torn file that
// is renamed or removed is no longer the file that its old name opens.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const FileIdentity& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

// A file whose last write by this process stored only part of its line, as
// it was right after that write. While it still has that size and time of
// modification, it ends in the fragment; a new file that was given the inode
// of a removed one differs in them.
struct Fragment {
  off_t size = 0;
  timespec modified{};
  bool describes(const struct stat& now) const {
    return now.st_size == size && now.st_mtim.tv_sec == modified.tv_sec && now.st_mtim.tv_nsec == modified.tv_nsec;
  }
};

// A write to a file is made under the lock of the file's stripe, together
// with the look at whether the file ends in a fragment and, after a write
// that leaves one, the note of it: another message for the same file, stored
// at the same time, either goes before the torn write or finds it noted and
// starts with a newline. Nothing else is remembered between messages.
// Errors are logged after the lock is let go, as the console may be slow.
struct Stripe {
  std::mutex mutex;
  std::map<FileIdentity, Fragment> fragments;  // guarded by mutex
};
constexpr std::size_t kStripes = 64;
Stripe stripes[kStripes];

Stripe& stripeOf(const FileIdentity& file) {
  return stripes[(static_cast<std::size_t>(file.device) * 31 + static_cast<std::size_t>(file.inode)) % kStripes];
}

// Whether the open file `fd` ends in a fragment this process left; forgets a
// fragment whose file has changed since. Called under the stripe's lock.
bool endsInFragment(Stripe& stripe, const FileIdentity& file, int fd) {
  if (stripe.fragments.empty()) return false;
  auto found = stripe.fragments.find(file);
  if (found == stripe.fragments.end()) return false;
  struct stat now;
  if (::fstat(fd, &now) == 0 && found->second.describes(now)) return true;
  stripe.fragments.erase(found);
  return false;
}

// Notes what a write left at the end of the file: a fragment, or a whole
// line after one. Called under the stripe's lock.
void noteWrite(Stripe& stripe, const FileIdentity& file, int fd, std::size_t written, bool ends_line) {
  if (written == 0) return;  // the file is as it was
  struct stat now;
  if (!ends_line && ::fstat(fd, &now) == 0)
    stripe.fragments[file] = Fragment{now.st_size, now.st_mtim};
  else if (!stripe.fragments.empty())
    stripe.fragments.erase(file);
}

FileIdentity identityOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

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
  FileIdentity file = identityOf(fd);
  Stripe& stripe = stripeOf(file);
  std::size_t written = 0;
  bool ends_line = false;
  int error = 0;
  bool whole;
  {
    std::lock_guard lock(stripe.mutex);
    Line line(endsInFragment(stripe, file, fd), message.Message);
    whole = line.write(fd, written, ends_line, error);
    noteWrite(stripe, file, fd, written, ends_line);
  }
  if (!whole) logError("write " + name + ": " + std::strerror(error));
  ::close(fd);
  reserveDescriptor();
}
