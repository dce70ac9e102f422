#pragma once

// A client's socket for unit tests, with no network in between: one end of
// a Unix stream socket pair.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

#include "server/client_socket.h"

namespace test {

// Makes `socket` one end of a new socket pair, and gives the descriptor of
// the other end; -1, with `socket` left as it was, when the system refuses.
inline int pairWith(ClientSocket& socket) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  boost::system::error_code ec;
  socket.assign(boost::asio::ip::tcp::v4(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  return pair[1];
}

}  // namespace test
