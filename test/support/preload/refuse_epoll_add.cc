// Preloaded (LD_PRELOAD) into a server under test, makes the reactor refuse
// the first VORN_TEST_REFUSED_CONNECTIONS accepted connections: their
// EPOLL_CTL_ADD fails with ENOSPC, as when fs.epoll.max_user_watches is used
// up. An accepted connection is a stream socket with a peer: a listener is
// registered when it is made, before it listens, so that it does not listen
// yet tells it from none. Every other call goes to the next epoll_ctl (the C
// library's, or a sanitizer's that stands in front of it and has to see the
// call).
//
// Built without sanitizers: it is loaded ahead of their runtimes.

#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using EpollCtl = int (*)(int, int, int, epoll_event*);

std::atomic<long> refused{0};

bool isAcceptedStreamSocket(int fd) {
  int type = 0;
  socklen_t type_size = sizeof type;
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_STREAM &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
}

// Takes one of the refusals left, if any.
bool takeRefusal() {
  static const long limit = [] {
    const char* wanted = std::getenv("VORN_TEST_REFUSED_CONNECTIONS");
    return wanted ? std::atol(wanted) : 0L;
  }();
  for (long done = refused.load(); done < limit;)
    if (refused.compare_exchange_weak(done, done + 1)) return true;
  return false;
}

}  // namespace

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  static const auto next = reinterpret_cast<EpollCtl>(::dlsym(RTLD_NEXT, "epoll_ctl"));
  if (op == EPOLL_CTL_ADD) {
    int saved = errno;
    bool refuse = isAcceptedStreamSocket(fd) && takeRefusal();
    errno = saved;
    if (refuse) {
      errno = ENOSPC;
      return -1;
    }
  }
  return next(epfd, op, fd, event);
}
