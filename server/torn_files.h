#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>

// Which files end in a fragment: the first part of a line whose write this
// process could not finish (a full disk). The next line written to such a
// file starts with a newline, so the fragment never joins it. A file is
// known by its device and inode, not by its name, so a file that takes the
// name of a torn one that was renamed or removed starts with its first line.
// Nothing else is remembered between messages.
//
// While a FileTurn lives, its thread is the only one of this process that
// writes to the file: the look at the file's fragment, the write and the
// note of what it left go together, so another message for the same file,
// stored at the same time, either goes before a torn write or finds it
// noted. Errors are best logged once the turn is over: the console may be
// slow. The storing threads share out files by the username that names
// them, so two of them meet at one file only where two names lead to it (a
// symbolic or hard link): the turn is for those.
class FileTurn {
 public:
  explicit FileTurn(int fd);  // `fd` is open on the file, for appending
  // For a thread that must not wait: the turn is had only if no other
  // thread has its stripe (owns()).
  FileTurn(int fd, std::try_to_lock_t);
  ~FileTurn();
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;

  bool owns() const { return owns_; }
  // Whether the file is a regular one: a write to it never waits for a
  // reader, as one to a FIFO or a device may.
  bool regular() const { return regular_; }

  // Whether the file ends in a fragment that a write of this process left.
  bool endsInFragment();
  // Notes what a write left: `written` bytes, the last of them a newline
  // when `ends_line`.
  void noteWrite(std::size_t written, bool ends_line);

  struct Stripe;

 private:
  int fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool regular_ = false;
  Stripe& stripe_;
  bool owns_;
};
