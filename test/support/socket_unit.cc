/*
 * Opens a listening socket on port 6969 in the test process and starts the server through a shell
 * that receives it as descriptor 3. The caller owns the listener: starting a server leaves it open
 * here, so several can be started on it in turn.
 */
#include "test/support/socket_unit.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace test {

int socketUnitListener() {
  int one = 1, zero = 0;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(6969);
    v6.sin6_addr = in6addr_any;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0 && ::listen(fd, 4096) == 0) return fd;
    ::close(fd);
  }
  // Also reached when the IPv6 bind or listen fails, with that socket already closed.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(6969);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0 && ::listen(fd, 4096) == 0) return fd;
  ::close(fd);
  return -1;
}

std::unique_ptr<Child> startOnHandedOverSocket(int fd, const std::string& fds, const std::string& before) {
  RunOptions options;
  options.descriptor3 = fd;
  options.env = {fds.empty() ? "LISTEN_FDS" : "LISTEN_FDS=" + fds, "LISTEN_PID", "LISTEN_FDNAMES"};
  // exec keeps the shell's pid, so $$ is the server's own; $0 is the binary's path.
  return std::make_unique<Child>(
      std::vector<std::string>{"/bin/sh", "-c", before + "LISTEN_PID=$$ exec \"$0\" --server", vornBinary()}, options);
}

}  // namespace test
