#include "server/torn_files.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

// A torn file as it was right after the torn write. While it still has that
// size and time of modification, it ends in the fragment; a new file that
// was given the inode of a removed one differs in them.
struct Fragment {
  off_t size = 0;
  timespec modified{};
  bool describes(const struct stat& now) const {
    return now.st_size == size && now.st_mtim.tv_sec == modified.tv_sec && now.st_mtim.tv_nsec == modified.tv_nsec;
  }
};

}  // namespace

// Files share a stripe by their inode: writes to files of one stripe wait
// for each other. There are enough stripes for that to be rare for storing
// threads that each write a different file, and each has a cache line of
// its own, since files made one after the other have neighbouring inodes.
struct alignas(64) FileTurn::Stripe {
  std::mutex mutex;
  std::map<FileIdentity, Fragment> fragments;  // guarded by mutex
};

namespace {

constexpr std::size_t kStripes = 1024;
// Made by the first message stored, not at the start of every process.
FileTurn::Stripe* stripes() {
  static FileTurn::Stripe all[kStripes];
  return all;
}

FileTurn::Stripe& stripeOf(int fd, dev_t& device, ino_t& inode, bool& regular) {
  struct stat st;
  // A file that cannot be looked at shares one identity with all such.
  if (::fstat(fd, &st) == 0) {
    device = st.st_dev;
    inode = st.st_ino;
    regular = S_ISREG(st.st_mode);
  }
  return stripes()[(static_cast<std::size_t>(device) * 31 + static_cast<std::size_t>(inode)) % kStripes];
}

}  // namespace

FileTurn::FileTurn(int fd) : fd_(fd), stripe_(stripeOf(fd, device_, inode_, regular_)), owns_(true) {
  stripe_.mutex.lock();
}

FileTurn::FileTurn(int fd, std::try_to_lock_t)
    : fd_(fd), stripe_(stripeOf(fd, device_, inode_, regular_)), owns_(stripe_.mutex.try_lock()) {}

FileTurn::~FileTurn() {
  if (owns_) stripe_.mutex.unlock();
}

bool FileTurn::endsInFragment() {
  if (stripe_.fragments.empty()) return false;
  auto found = stripe_.fragments.find({device_, inode_});
  if (found == stripe_.fragments.end()) return false;
  struct stat now;
  if (::fstat(fd_, &now) == 0 && found->second.describes(now)) return true;
  stripe_.fragments.erase(found);
  return false;
}

void FileTurn::noteWrite(std::size_t written, bool ends_line) {
  if (written == 0) return;  // the file is as it was
  struct stat now;
  if (!ends_line && ::fstat(fd_, &now) == 0)
    stripe_.fragments[{device_, inode_}] = Fragment{now.st_size, now.st_mtim};
  else if (!stripe_.fragments.empty())
    stripe_.fragments.erase({device_, inode_});
}
