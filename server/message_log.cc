#include "server/message_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/console_log.h"
#include "server/torn_files.h"

namespace {

// This thread's descriptor in reserve, or -1.
thread_local int spare_descriptor = -1;

// Lines of one file that go out in one write: 64 messages are two pieces
// each, and the newline that closes a fragment one more, well within the
// system's limit on the pieces of one write.
constexpr std::size_t kTogether = 64;
constexpr std::size_t kMaxPieces = 2 * kTogether + 1;
static_assert(kMaxPieces <= IOV_MAX);

// The lines as the pieces they are written from, in order: a newline that
// closes a fragment left by an earlier write, then each message text and its
// newline. A large text is never copied to add its newline. No piece is
// empty.
class Pieces {
 public:
  void add(std::string_view text) {
    if (!text.empty()) pieces_[count_++] = {const_cast<char*>(text.data()), text.size()};
  }
  std::size_t count() const { return count_; }
  // The first piece not written whole, and whether nothing of it is.
  std::size_t next() const { return next_; }
  bool nextUntouched() const { return next_ == count_ || next_offset_ == 0; }
  // Whether the last byte written was a newline.
  bool endsLine() const { return ends_line_; }

  // One write of the pieces before `end`: the bytes written, or -1 with
  // errno set. The file is in append mode, so they land at its end in one
  // piece, or the first part of them does.
  ssize_t writeOnce(int fd, std::size_t end) {
    for (;;) {
      ssize_t n = ::writev(fd, &pieces_[next_], static_cast<int>(end - next_));
      if (n >= 0 || errno != EINTR) {
        if (n > 0) consume(static_cast<std::size_t>(n));
        return n;
      }
    }
  }

  // Writes the pieces before `end` whole, the rest of a short write after
  // the first; `written` counts the bytes that reached the file.
  bool writeUpTo(int fd, std::size_t end, std::size_t& written, int& error) {
    written = 0;
    while (next_ < end) {
      ssize_t n = writeOnce(fd, end);
      if (n < 0) {
        error = errno;
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  void consume(std::size_t done) {
    while (done > 0) {
      iovec& piece = pieces_[next_];
      std::size_t taken = std::min(done, piece.iov_len);
      ends_line_ = static_cast<const char*>(piece.iov_base)[taken - 1] == '\n';
      piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      next_offset_ += taken;
      done -= taken;
      if (piece.iov_len == 0) {
        ++next_;
        next_offset_ = 0;
      }
    }
  }

  std::array<iovec, kMaxPieces> pieces_;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::size_t next_offset_ = 0;  // bytes of pieces_[next_] written
  bool ends_line_ = false;
};

// The error lines of a storing turn, each with the message it is about, so
// that they are logged in the order of the messages, as if each message had
// been stored alone.
class ErrorLines {
 public:
  void add(std::size_t message, std::string line) { lines_.emplace_back(message, std::move(line)); }
  void log() {
    std::stable_sort(lines_.begin(), lines_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& line : lines_) logError(line.second);
  }

 private:
  std::vector<std::pair<std::size_t, std::string>> lines_;
};

// Opens of storing threads, and the listener's accepts, go on side by side;
// an open that gives up its thread's descriptor in reserve goes alone, or
// another open or an accept could take the number it frees first and leave
// it none (see reserveTurn in server/message_log.h).
std::shared_mutex reserve_turn;

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Gives the descriptor, or -1 with errno set.
int openForAppending(const std::string& name) {
  int fd, error;
  {
    std::shared_lock side_by_side(reserve_turn);
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    error = errno;
  }
  if (fd < 0 && (error == EMFILE || error == ENFILE) && spare_descriptor >= 0) {
    // Out of descriptors: the one in reserve makes room for this open.
    std::lock_guard alone(reserve_turn);
    ::close(spare_descriptor);
    spare_descriptor = -1;
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    error = errno;
    // The open failed all the same: the number it did not take is the
    // reserve's again before the turn is over.
    if (fd < 0) spare_descriptor = openReserve();
  }
  errno = error;
  return fd;
}

// Gives the descriptor, or -1: the open of a thread that must not wait for
// a file. Only a regular file is opened, or one that is not there yet: a
// FIFO or a device is not even opened, since its reader would see a writer
// come and go. It never waits for the turn a storing thread holds alone, and
// a FIFO that took the name after the look fails it at once (a write to a
// regular file does not heed O_NONBLOCK). It has no descriptor in reserve
// to give up.
int openWithoutWaiting(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT) return -1;
  std::shared_lock side_by_side(reserve_turn, std::try_to_lock);
  if (!side_by_side.owns_lock()) return -1;
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
}

// Closes a file opened by openForAppending. One that took this thread's
// reserve gives its number back to the reserve: the close and the open of
// the reserve go together, alone, or the number freed in between could be
// taken and the next message under a shortage lost.
void closeFile(int fd) {
  if (spare_descriptor >= 0) {
    ::close(fd);
    return;
  }
  std::lock_guard alone(reserve_turn);
  ::close(fd);
  spare_descriptor = openReserve();
}

bool usableAsFileName(const std::string& username) {
  return username.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Writes the lines of `group`, the indexes in `messages` of messages for the
// file `name` in their order, to the open file `fd`, whose turn is had. Up
// to kTogether lines go out in one write. After a write that is short or
// fails, the message it ended in goes on as its own line would, and the
// rest of the group follows one message at a time: the file and the error
// lines are then exactly what storing each message alone would have left.
void writeGroup(int fd, FileTurn& turn, const std::string& name, MessageEvent* messages,
                const std::vector<std::size_t>& group, ErrorLines& errors) {
  auto writeError = [&](int error) { return "write " + name + ": " + std::strerror(error); };
  bool together = true;
  for (std::size_t first = 0; first < group.size();) {
    std::size_t count = together ? std::min(group.size() - first, kTogether) : 1;
    Pieces pieces;
    if (turn.endsInFragment()) pieces.add("\n");
    std::array<std::size_t, kTogether> ends;  // the end of each message's pieces
    for (std::size_t i = 0; i < count; ++i) {
      pieces.add(messages[group[first + i]].Message);
      pieces.add("\n");
      ends[i] = pieces.count();
    }
    if (count == 1) {
      std::size_t written = 0;
      int error = 0;
      bool whole = pieces.writeUpTo(fd, pieces.count(), written, error);
      turn.noteWrite(written, pieces.endsLine());
      if (!whole) errors.add(group[first], writeError(error));
      ++first;
      continue;
    }
    ssize_t n = pieces.writeOnce(fd, pieces.count());
    if (n < 0) {
      // The first message's write failed, and left the file as it was.
      errors.add(group[first], writeError(errno));
      ++first;
      together = false;
      continue;
    }
    std::size_t written = static_cast<std::size_t>(n);
    if (pieces.next() == pieces.count()) {
      turn.noteWrite(written, true);
      first += count;
      continue;
    }
    together = false;
    std::size_t ended_in = 0;  // the first message not written whole
    while (ends[ended_in] <= pieces.next()) ++ended_in;
    std::size_t start = ended_in == 0 ? 0 : ends[ended_in - 1];
    if (pieces.next() == start && pieces.nextUntouched()) {
      // Nothing of it is out: it is written alone, next.
      turn.noteWrite(written, pieces.endsLine());
      first += ended_in;
      continue;
    }
    std::size_t more = 0;
    int error = 0;
    bool whole = pieces.writeUpTo(fd, ends[ended_in], more, error);
    turn.noteWrite(written + more, pieces.endsLine());
    if (!whole) errors.add(group[first + ended_in], writeError(error));
    first += ended_in + 1;
  }
}

}  // namespace

std::shared_mutex& reserveTurn() { return reserve_turn; }

void reserveDescriptor() {
  if (spare_descriptor >= 0) return;
  std::shared_lock side_by_side(reserve_turn);
  spare_descriptor = openReserve();
}

namespace {

// What appendMessages does; given `left`, as appendMessagesWithoutWaiting.
void storeMessages(MessageEvent* messages, std::size_t count, std::vector<std::size_t>* left) {
  ErrorLines errors;
  // Each message is chained to the next one for its file, found through a
  // table of the names: a turn of many messages for many files costs a
  // look-up a message, not a comparison with every other message.
  // The chains and the table are the thread's own, kept from turn to turn:
  // a thread that stores one message a turn allocates nothing for them.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  thread_local std::vector<std::size_t> next_of_file;
  thread_local std::vector<bool> first_of_file;
  thread_local std::vector<std::size_t> last_of_name;  // the latest message of each name
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  next_of_file.assign(count, kNone);
  first_of_file.assign(count, false);
  last_of_name.assign(slots, kNone);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& username = messages[i].Username;
    for (std::size_t slot = std::hash<std::string>{}(username) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      std::size_t& last = last_of_name[slot];
      if (last == kNone) {
        first_of_file[i] = true;
      } else if (messages[last].Username != username) {
        continue;
      } else {
        next_of_file[last] = i;
      }
      last = i;
      break;
    }
  }
  thread_local std::vector<std::size_t> group;
  for (std::size_t i = 0; i < count; ++i) {
    if (!first_of_file[i]) continue;
    const std::string& username = messages[i].Username;
    group.clear();
    for (std::size_t j = i; j != kNone; j = next_of_file[j]) group.push_back(j);
    if (!usableAsFileName(username)) {
      for (std::size_t message : group)
        errors.add(message, "username cannot be used as a file name: it holds \"/\" or a NUL byte");
      continue;
    }
    // Kept too: the name of every file but those of one- and two-byte
    // usernames would otherwise be allocated for each file of each turn.
    thread_local std::string name;
    name.assign(username).append(".messages.log");
    if (left) {
      // Only a regular file whose turn is free is written here; the others
      // are left to a thread that may wait for them.
      int fd = openWithoutWaiting(name);
      bool written = false;
      if (fd >= 0) {
        FileTurn turn(fd, std::try_to_lock);
        if (turn.owns() && turn.regular()) {
          writeGroup(fd, turn, name, messages, group, errors);
          written = true;
        }
        ::close(fd);
      }
      if (!written) left->insert(left->end(), group.begin(), group.end());
      continue;
    }
    int fd = openForAppending(name);
    int open_error = errno;
    if (fd < 0) {
      reserveDescriptor();
      for (std::size_t message : group) {
        errors.add(message, "open " + name + ": " + std::strerror(open_error));
        // Writing to no file fails like any write on a closed handle would.
        errors.add(message, "invalid argument");
      }
      continue;
    }
    {
      FileTurn turn(fd);
      writeGroup(fd, turn, name, messages, group, errors);
    }
    closeFile(fd);
  }
  errors.log();
  if (left) std::sort(left->begin(), left->end());
}

}  // namespace

void appendMessages(MessageEvent* messages, std::size_t count) { storeMessages(messages, count, nullptr); }

void appendMessagesWithoutWaiting(MessageEvent* messages, std::size_t count, std::vector<std::size_t>& left) {
  left.clear();
  storeMessages(messages, count, &left);
}

void appendMessage(MessageEvent message) { appendMessages(&message, 1); }
