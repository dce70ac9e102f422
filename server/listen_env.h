#pragma once

// How the server judges the variables by which a service manager hands over
// its listening socket: LISTEN_PID names the process meant, LISTEN_FDS counts
// the descriptors passed from 3 on. Kept apart from the listener, with no
// environment and no Asio, so that it can be tested and fuzzed on its own.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// What the two variables tell the server to do.
struct ListenEnvVerdict {
  enum class Kind {
    kNotForUs,  // no LISTEN_PID, or one that names another process
    kTake,      // one socket, handed over to this process on descriptor 3
    kFatal,     // meant for this process, or for no process at all, but wrong
  };
  Kind kind = Kind::kNotForUs;
  // For kFatal, why: the end of the fatal line, after "listen tcp :6969: ".
  std::string fatal;
};

// Judges LISTEN_PID and LISTEN_FDS, each nothing when unset, for the process
// `own_pid`. Both must be a whole number in decimal with nothing around it,
// as the service manager writes them (leading zeros are taken, a sign or a
// blank is not); LISTEN_PID must not be 0 and LISTEN_FDS must be 1. LISTEN_FDS
// is looked at only when LISTEN_PID names this process.
ListenEnvVerdict judgeListenEnv(std::optional<std::string_view> listen_pid, std::optional<std::string_view> listen_fds,
                                pid_t own_pid);
