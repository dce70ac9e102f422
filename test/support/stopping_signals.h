#pragma once

// The signals on which the message server stops accepting, stores every
// message it has answered and then ends by that same signal, as the tests of
// that end go through them.

#include <signal.h>
#include <string.h>

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace test {

// SIGHUP is what a closed terminal sends; SIGQUIT is not here: it keeps its
// immediate end with a core dump.
inline const int kStoppingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

// "Sigterm" for SIGTERM: a test name's last part.
inline std::string signalTestName(const testing::TestParamInfo<int>& info) {
  std::string name = std::string("Sig") + ::sigabbrev_np(info.param);
  for (size_t i = 3; i < name.size(); ++i) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}

}  // namespace test
