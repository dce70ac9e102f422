#include "server/listen_env.h"

namespace {

// The value of an environment variable shown as "value", or "unset".
std::string shown(std::optional<std::string_view> value) {
  return value ? "\"" + std::string(*value) + "\"" : "unset";
}

// A whole number in decimal with nothing around it, as the service manager
// writes both variables; nothing for any other text. 18 digits at most, so
// that any number taken fits a long: no pid and no count of descriptors is
// near as long.
std::optional<long> decimal(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) return {};
  long value = 0;
  for (char digit : text) value = value * 10 + (digit - '0');
  return value;
}

}  // namespace

ListenEnvVerdict judgeListenEnv(std::optional<std::string_view> listen_pid, std::optional<std::string_view> listen_fds,
                                pid_t own_pid) {
  using Kind = ListenEnvVerdict::Kind;
  if (!listen_pid) return {};
  std::optional<long> pid = decimal(*listen_pid);
  if (!pid || *pid == 0) return {Kind::kFatal, "LISTEN_PID is " + shown(listen_pid) + ", not a process id"};
  // Meant for another process, say a parent that did not exec this one.
  if (*pid != own_pid) return {};
  if (!listen_fds || decimal(*listen_fds) != 1)
    return {Kind::kFatal, "LISTEN_FDS is " + shown(listen_fds) + ", not 1: the server takes exactly one socket"};
  return {Kind::kTake, {}};
}
