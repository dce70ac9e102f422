// Feeds any pair of values to the judging of the service manager's socket
// variables (LISTEN_PID, LISTEN_FDS), for a process id picked from the input.
// Besides crashes and sanitizer reports it checks the verdict against the
// rules written out apart, on the digits as text rather than as numbers:
//  - the socket is taken only when LISTEN_PID, without its leading zeros,
//    is this process's id and LISTEN_FDS is accepted as 1;
//  - a LISTEN_PID of another process is not for us, whatever LISTEN_FDS is;
//  - every refusal is a fatal text of its one fixed form that shows the value
//    whole, as the fatal line prints it, or "unset"; no other verdict has one.
// A number is taken only as 1 to 18 decimal digits with nothing around them.
//
// Input layout: the first byte chooses; bit 0 sets LISTEN_PID, bit 1 sets
// LISTEN_FDS, and bits 2 and 3 pick the process id: the one that LISTEN_PID
// names, one more, one less, or the largest pid_t (where a number does not
// name one that fits, 1). The rest is LISTEN_PID, a NUL byte, LISTEN_FDS; a
// further NUL byte ends LISTEN_FDS, as no environment value holds one.
// fuzz/make_seeds.py writes seeds in this layout.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "server/listen_env.h"

namespace {

constexpr std::size_t kMaxDigits = 18;

// The digits of a number written as the service manager writes it, without
// their leading zeros ("" for zero); nothing for any other text.
std::optional<std::string_view> significantDigits(std::string_view text) {
  if (text.empty() || text.size() > kMaxDigits) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// The process id that the input's choice picks.
pid_t ownPid(unsigned choice, std::optional<std::string_view> listen_pid) {
  constexpr long long kLargest = std::numeric_limits<pid_t>::max();
  if (choice == 3) return static_cast<pid_t>(kLargest);
  std::optional<std::string_view> digits = listen_pid ? significantDigits(*listen_pid) : std::nullopt;
  if (!digits || digits->size() > 10) return 1;
  long long named = std::stoll("0" + std::string(*digits)) + (choice == 1 ? 1 : choice == 2 ? -1 : 0);
  return named >= 1 && named <= kLargest ? static_cast<pid_t>(named) : 1;
}

std::string quotedOrUnset(std::optional<std::string_view> value) {
  return value ? "\"" + std::string(*value) + "\"" : "unset";
}

ListenEnvVerdict expectedVerdict(std::optional<std::string_view> listen_pid, std::optional<std::string_view> listen_fds,
                                 pid_t own_pid) {
  using Kind = ListenEnvVerdict::Kind;
  if (!listen_pid) return {};
  std::optional<std::string_view> pid = significantDigits(*listen_pid);
  if (!pid || pid->empty()) return {Kind::kFatal, "LISTEN_PID is " + quotedOrUnset(listen_pid) + ", not a process id"};
  if (*pid != std::to_string(own_pid)) return {};
  std::optional<std::string_view> fds = listen_fds ? significantDigits(*listen_fds) : std::nullopt;
  if (fds != "1")
    return {Kind::kFatal, "LISTEN_FDS is " + quotedOrUnset(listen_fds) + ", not 1: the server takes exactly one socket"};
  return {Kind::kTake, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = ListenEnvVerdict::Kind;
  if (size == 0) return 0;
  const unsigned choice = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = rest.find('\0');
  std::string_view pid_text = rest.substr(0, split);
  std::string_view fds_text = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
  fds_text = fds_text.substr(0, fds_text.find('\0'));
  std::optional<std::string_view> listen_pid, listen_fds;
  if (choice & 1) listen_pid = pid_text;
  if (choice & 2) listen_fds = fds_text;
  const pid_t own_pid = ownPid(choice >> 2 & 3, listen_pid);

  const ListenEnvVerdict verdict = judgeListenEnv(listen_pid, listen_fds, own_pid);
  const ListenEnvVerdict expected = expectedVerdict(listen_pid, listen_fds, own_pid);

  if (verdict.kind == Kind::kTake) {
    require(listen_pid && significantDigits(*listen_pid) == std::to_string(own_pid));
    require(listen_fds && significantDigits(*listen_fds) == "1");
  }
  if (verdict.kind == Kind::kFatal) {
    // The caller ends "listen tcp :6969: " with it: one text, none of it
    // lost to a NUL byte, the value between the quotes byte for byte.
    require(!verdict.fatal.empty());
    require(verdict.fatal.find('\0') == std::string::npos);
  } else {
    require(verdict.fatal.empty());
  }
  require(verdict.kind == expected.kind);
  require(verdict.fatal == expected.fatal);
  return 0;
}
