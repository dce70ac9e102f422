#include "server/listen_env.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr pid_t kOwnPid = 4242;
constexpr pid_t kLargestPid = 2147483647;

const std::string kTaken = "(taken)";
const std::string kNotForUs = "(not for us)";

// A verdict as one text: the fatal text, or what else it is.
std::string outcome(const ListenEnvVerdict& verdict) {
  switch (verdict.kind) {
    case ListenEnvVerdict::Kind::kNotForUs: return kNotForUs;
    case ListenEnvVerdict::Kind::kTake: return kTaken;
    case ListenEnvVerdict::Kind::kFatal: return verdict.fatal;
  }
  return "(no verdict)";
}

std::string pidFatal(const std::string& shown) { return "LISTEN_PID is " + shown + ", not a process id"; }
std::string fdsFatal(const std::string& shown) {
  return "LISTEN_FDS is " + shown + ", not 1: the server takes exactly one socket";
}

// The edges of what the two numbers are taken as, which the tests of the
// program do not reach: leading zeros, the 18-digit bound, numbers beyond any
// pid, which variable is judged first, and values shown byte for byte.
struct ListenEnvCase {
  const char* what;
  std::optional<std::string> pid;
  std::optional<std::string> fds;
  pid_t own_pid;
  std::string outcome;
};

void PrintTo(const ListenEnvCase& c, std::ostream* out) { *out << c.what; }

class ListenEnv : public testing::TestWithParam<ListenEnvCase> {};

TEST_P(ListenEnv, JudgesTheVariables) {
  const ListenEnvCase& c = GetParam();
  EXPECT_EQ(outcome(judgeListenEnv(c.pid, c.fds, c.own_pid)), c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenEnv,
    testing::Values(
        ListenEnvCase{"LeadingZerosInBoth", "0004242", "01", kOwnPid, kTaken},
        ListenEnvCase{"EighteenDigitsInBoth", "000000000000004242", "000000000000000001", kOwnPid, kTaken},
        ListenEnvCase{"NineteenDigitPid", "0000000000000004242", "1", kOwnPid,
                      pidFatal("\"0000000000000004242\"")},
        ListenEnvCase{"NineteenDigitFds", "4242", "0000000000000000001", kOwnPid,
                      fdsFatal("\"0000000000000000001\"")},
        ListenEnvCase{"ZeroWithLeadingZeros", "000", "1", kOwnPid, pidFatal("\"000\"")},
        ListenEnvCase{"LargestPid", "2147483647", "1", kLargestPid, kTaken},
        // Not cut down to a pid_t: 2^32 + 4242 is another process, not 4242.
        ListenEnvCase{"PidPlusTwoToThe32", "4294971538", "1", kOwnPid, kNotForUs},
        ListenEnvCase{"EighteenNines", "999999999999999999", "1", kOwnPid, kNotForUs},
        ListenEnvCase{"AnotherProcessWithWrongFds", "4243", "two", kOwnPid, kNotForUs},
        ListenEnvCase{"AnotherProcessWithoutFds", "4243", std::nullopt, kOwnPid, kNotForUs},
        ListenEnvCase{"OnlyFdsEvenIfWrong", std::nullopt, "two", kOwnPid, kNotForUs},
        ListenEnvCase{"WrongPidIsToldBeforeWrongFds", "pid", "two", kOwnPid, pidFatal("\"pid\"")},
        ListenEnvCase{"EmptyFds", "4242", "", kOwnPid, fdsFatal("\"\"")},
        ListenEnvCase{"FdsWithBlankBefore", "4242", " 1", kOwnPid, fdsFatal("\" 1\"")},
        ListenEnvCase{"FdsWithNewline", "4242", "1\n", kOwnPid, fdsFatal("\"1\n\"")},
        ListenEnvCase{"PidWithNewlineShownAsItIs", "42\n42", "1", kOwnPid, pidFatal("\"42\n42\"")},
        ListenEnvCase{"FdsBytesShownAsTheyAre", "4242", "1\xff\"", kOwnPid, fdsFatal("\"1\xff\"\"")}),
    [](const testing::TestParamInfo<ListenEnvCase>& info) { return std::string(info.param.what); });

}  // namespace
