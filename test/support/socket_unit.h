#pragma once

// The test as the service manager of vorn.socket: it holds the listening
// socket and starts servers on it, as systemd does.

#include <memory>
#include <string>

#include "test/support/process.h"

namespace test {

// A listener made as systemd makes the one of vorn.socket: port 6969 of
// every address, IPv4 and IPv6 on one socket (IPv4 only where the host has
// no IPv6), a backlog of 4096. -1 on failure.
int socketUnitListener();

// `vorn --server` as a service manager starts it: `fd` as descriptor 3,
// LISTEN_FDS as `fds` ("" leaves it unset) and LISTEN_PID the server's own
// pid, which only the shell that then execs the server knows. `before` runs
// in that shell first (to close or replace descriptor 3).
std::unique_ptr<Child> startOnHandedOverSocket(int fd, const std::string& fds = "1", const std::string& before = "");

}  // namespace test
