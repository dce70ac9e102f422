// The clients of one event loop share it: a client sending a large body is
// served in bounded pieces, and the others of its loop are answered between
// them. Through the real binary, pinned to one CPU so that it runs one loop.

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "test/support/eventually.h"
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

// How long small messages take to be answered on `connection`: `count`
// posts, one after another, sent while `must_hold` is as `held` (or
// whatever it is, without one), however long each takes.
void timePosts(test::Connection& connection, int count, std::vector<Clock::duration>& times,
               const std::atomic<bool>* must_hold = nullptr, bool held = true) {
  const std::string request = test::postMessage(R"({"username":"ada","message":"small"})");
  int timed = 0;
  for (auto deadline = Clock::now() + 60s; timed < count && Clock::now() < deadline;) {
    bool counts = !must_hold || must_hold->load() == held;
    Clock::time_point start = Clock::now();
    if (!connection.send(request)) return;
    std::string response = connection.readResponse(10s);
    Clock::duration took = Clock::now() - start;
    if (test::parseResponse(response).body != test::kSuccessReply) return;
    if (counts) {
      times.push_back(took);
      ++timed;
    }
  }
}

Clock::duration median(std::vector<Clock::duration> times) {
  if (times.empty()) return Clock::duration::max();
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

TEST(LoopShare, ALargeUploadHoldsUpNoOtherClientOfItsLoop) {
  if (!test::rerunWithRaisedCpuShare()) return;
  test::ScratchDir dir;
  test::Child server({"/usr/bin/taskset", "-c", std::to_string(firstAllowedCpu()), test::vornBinary(), "--server"});
  ASSERT_TRUE(server.waitForErr("Waiting for incoming messages...\n") && test::waitForPort()) << server.err();

  test::Connection small;
  ASSERT_TRUE(small.connected());
  std::vector<Clock::duration> warm_up;
  timePosts(small, 50, warm_up);  // the loop and the connection are warm

  // A body that never ends is sent, in rounds, while half of the small posts
  // are timed; the other half are timed between the rounds, so that what
  // else the machine does falls on both alike. Its chunks are so short that
  // the server takes it in more slowly than the client sends it: what waits
  // never runs out. Each is cut off at about 64 MiB, which the server then
  // lets go of, and the next takes its place.
  std::atomic<bool> stop = false;
  std::atomic<bool> upload_wanted = false;
  std::atomic<bool> uploading = false;
  std::thread uploader([&] {
    // The uploader wants a CPU all the time. Where the test has one CPU
    // only, it has it whenever the server and the small client do not: the
    // comparison is then about how the server shares its loop, not about
    // how the system shares the CPU with this thread.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    std::string chunk = "4\r\n" + std::string(4, 'b') + "\r\n", piece;
    while (piece.size() < (1 << 20)) piece += chunk;
    while (!stop) {
      if (!upload_wanted) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      test::Connection connection;
      if (!connection.send("POST /msg HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      for (int sent = 0; sent < 64 && upload_wanted && !stop; ++sent) {
        if (!connection.send(piece)) break;
        if (sent == 8) uploading = true;  // well under way
      }
      uploading = false;
    }
  });
  std::vector<Clock::duration> alone, beside_upload;
  for (int round = 0; round < 5; ++round) {
    upload_wanted = false;
    ASSERT_TRUE(test::eventually([&] { return !uploading.load(); }, 10s));
    timePosts(small, 40, alone, &uploading, false);
    upload_wanted = true;
    ASSERT_TRUE(test::eventually([&] { return uploading.load(); }, 20s));
    timePosts(small, 40, beside_upload, &uploading, true);
  }
  stop = true;
  uploader.join();
  ASSERT_EQ(alone.size(), 200u);
  ASSERT_EQ(beside_upload.size(), 200u) << "too few posts were timed beside the upload";

  using std::chrono::microseconds;
  auto us = [](Clock::duration d) { return std::chrono::duration_cast<microseconds>(d).count(); };
  // The server parses at most about a read of the upload before it serves
  // the small client: 64 KiB of its chunks, some 7,000, which the address
  // sanitizer's build takes about 2 ms to parse where the plain build takes
  // a tenth of that. A loop held by the whole upload would take seconds.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kAReadsParse = 6ms;
#else
  constexpr auto kAReadsParse = 0ms;
#endif
  EXPECT_LE(median(beside_upload), 2 * median(alone) + 1ms + kAReadsParse)
      << "median of a small post " << us(median(alone)) << "us alone, " << us(median(beside_upload))
      << "us beside the upload";
  EXPECT_EQ(server.wait(0ms), -1);
}

}  // namespace
