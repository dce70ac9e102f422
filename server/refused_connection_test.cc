// A connection the server accepted but its event loop's reactor refused
// (epoll out of memory or of watches), through the real binary with a
// preloaded library that has epoll refuse the first accepted sockets.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "test/support/count_of.h"
#include "test/support/eventually.h"
#include "test/support/expected.h"
#include "test/support/http_pieces.h"
#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;
using testing::ContainsRegex;

const std::string kRefusal = "http: Accept error: accept tcp ";
const std::string kRefusalLine = "http: Accept error: accept tcp [^ ]+:6969: no space left on device\n";

// The sockets among the descriptors that `pid` holds open.
int openSockets(pid_t pid) {
  std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return -1;
  int sockets = 0;
  while (dirent* entry = ::readdir(dir)) {
    char target[64] = {};
    if (entry->d_name[0] == '.') continue;
    if (::readlink((dir_path + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0)
      ++sockets;
  }
  ::closedir(dir);
  return sockets;
}

// The refused descriptor used to stay open, served by no one: its client
// waited for an answer or an end that never came, and every refusal cost the
// server a descriptor for good. The server logs the refusal, closes the
// connection, and serves the next. The library refuses two: the first is the
// connection with which startServer saw the port open.
TEST(HttpAccept, ClosesAConnectionTheReactorRefusesAndServesTheNext) {
  test::ScratchDir dir;
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  test::RunOptions options;
  options.env = {std::string("LD_PRELOAD=") + VORN_REFUSE_EPOLL_ADD_LIBRARY, "VORN_TEST_REFUSED_CONNECTIONS=2",
                 // AddressSanitizer will not start unless its runtime is
                 // the first library loaded; the preloaded one comes first.
                 std::string("ASAN_OPTIONS=") + (asan_options ? std::string(asan_options) + ":" : "") +
                     "verify_asan_link_order=0"};
  std::unique_ptr<test::Child> server = test::startServer(options);
  // The probe's refusal comes first: the client's is then the second.
  ASSERT_TRUE(server->waitForErr(kRefusal)) << server->err();
  int sockets_before = openSockets(server->pid());

  test::Connection refused;
  ASSERT_TRUE(refused.connected());
  ASSERT_TRUE(refused.send(test::postMessage(test::messageBody("ada", "refused"))));
  EXPECT_EQ(refused.readUntilClose(5s), "");
  EXPECT_TRUE(refused.closedByPeer(0ms)) << "the refused connection is still open";
  EXPECT_TRUE(server->waitForErr([](const std::string& err) { return test::countOf(err, kRefusal) == 2; }))
      << server->err();
  EXPECT_THAT(server->err(), ContainsRegex(kRefusalLine + "[^\n]*" + kRefusalLine));
  // The probe's socket may still have been open when they were counted.
  EXPECT_TRUE(test::eventually([&] { return openSockets(server->pid()) <= sockets_before; }, 5s))
      << openSockets(server->pid()) << " sockets open, " << sockets_before << " before the refused one";

  EXPECT_EQ(test::parseResponse(test::exchange(test::postMessage(test::messageBody("ada", "served")))).body,
            test::kSuccessReply);
  EXPECT_TRUE(test::eventually([] { return test::readFile("ada.messages.log") == "served\n"; }))
      << test::readFile("ada.messages.log");
  EXPECT_EQ(server->wait(0ms), -1) << server->err();
}

}  // namespace
