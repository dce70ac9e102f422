// The clients of one event loop share it: a client sending a large body is
// served in bounded pieces, and the others of its loop are answered between
// them. Through the real binary, pinned to one CPU so that it runs one loop.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "test/support/expected.h"
#include "test/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first CPU this test may run on: the server gets that one alone.
int firstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

// How long a small message takes to be answered on `connection`: the median
// of `count` posts, one after another, sent while `must_hold` holds.
Clock::duration medianPost(test::Connection& connection, int count, const std::atomic<bool>* must_hold = nullptr) {
  const std::string request = test::postMessage(R"({"username":"ada","message":"small"})");
  std::vector<Clock::duration> times;
  for (auto deadline = Clock::now() + 60s; static_cast<int>(times.size()) < count && Clock::now() < deadline;) {
    bool held_before = !must_hold || must_hold->load();
    Clock::time_point start = Clock::now();
    if (!connection.send(request)) break;
    std::string response = connection.readResponse(10s);
    Clock::duration took = Clock::now() - start;
    if (test::parseResponse(response).body != test::kSuccessReply) break;
    // Only posts sent while the condition held count, however long they took.
    if (held_before) times.push_back(took);
  }
  if (static_cast<int>(times.size()) < count) return Clock::duration::max();
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

TEST(LoopShare, ALargeUploadHoldsUpNoOtherClientOfItsLoop) {
  test::ScratchDir dir;
  test::Child server({"/usr/bin/taskset", "-c", std::to_string(firstAllowedCpu()), test::vornBinary(), "--server"});
  ASSERT_TRUE(server.waitForErr("Waiting for incoming messages...\n") && test::waitForPort()) << server.err();

  test::Connection small;
  ASSERT_TRUE(small.connected());
  medianPost(small, 50);  // the loop and the connection are warm
  Clock::duration alone = medianPost(small, 200);
  ASSERT_NE(alone, Clock::duration::max());

  // A body that never ends is sent for as long as the small posts are
  // timed, in chunks so short that the server takes it in more slowly than
  // the client sends it: what waits never runs out. Each is cut off at about
  // 256 MiB, which the server then lets go of, and the next takes its place.
  std::atomic<bool> stop = false;
  std::atomic<bool> uploading = false;
  std::thread uploader([&] {
    std::string chunk = "4\r\n" + std::string(4, 'b') + "\r\n", piece;
    while (piece.size() < (1 << 20)) piece += chunk;
    while (!stop) {
      test::Connection connection;
      if (!connection.send("POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      for (int sent = 0; sent < 256 && !stop; ++sent) {
        if (!connection.send(piece)) break;
        if (sent == 8) uploading = true;  // well under way
      }
      uploading = false;
    }
  });
  ASSERT_TRUE(test::eventually([&] { return uploading.load(); }, 20s));
  Clock::duration beside_upload = medianPost(small, 200, &uploading);
  stop = true;
  uploader.join();
  ASSERT_NE(beside_upload, Clock::duration::max()) << "too few posts were timed beside the upload";

  using std::chrono::microseconds;
  auto us = [](Clock::duration d) { return std::chrono::duration_cast<microseconds>(d).count(); };
  EXPECT_LE(beside_upload, 2 * alone + 1ms)
      << "median of a small post " << us(alone) << "us alone, " << us(beside_upload) << "us beside the upload";
  EXPECT_EQ(server.wait(0ms), -1);
}

}  // namespace
