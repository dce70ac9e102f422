// Plays one client of the message server: the bytes of the input are what
// the client sends on one connection (requests one after another, pipelined,
// chunked, with trailers, broken anywhere), cut into reads at points the
// input picks. The server's own connection code serves them in process over
// a socket pair, in the passes of the server's own event loop, with storing
// into memory. Besides crashes and sanitizer
// reports it checks that every message answered with success was handed over
// for storing, and nothing else, that the answers are HTTP, and that every
// request the input holds whole is answered once the server has served what
// it was sent, with no more bytes to come: the end of the input, which can
// complete no request, must not bring out another answer. Half the inputs
// stop the server before one of the reads, as a stopping signal does: from
// then on at most the request under way is answered.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/console_log.h"
#include "server/connection.h"
#include "server/drain.h"
#include "server/event_loop.h"
#include "server/storing_queue.h"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// What a failed check prints before the fuzzer takes the input as a finding.
std::string answers_so_far;

[[noreturn]] void failCheck(const char* check, int line);

#define require(condition)                \
  do {                                    \
    if (!(condition)) failCheck(#condition, __LINE__); \
  } while (false)

[[noreturn]] void failCheck(const char* check, int line) {
  std::fprintf(stderr, "request_fuzzer.cc:%d: %s failed; answers:\n%s\n", line, check, answers_so_far.c_str());
  std::abort();
}

struct Harness {
  Harness() { redirectLog(&console); }

  net::io_context loop{1};
  std::mutex mutex;
  std::vector<MessageEvent> stored;  // guarded by mutex
  StoringQueue storing{1, 64, [this](MessageEvent message) {
                         std::lock_guard lock(mutex);
                         stored.push_back(std::move(message));
                       }};
  EventLoop passes{loop, storing};  // its pass gathers, then writes lines, then replies, as in the server
  // The server's loop holding one connection, as here, ends a pass after its
  // first handler.
  static constexpr PassReach kReach = PassReach::kFirstOnly;
  std::ostringstream console;
};

Harness& harness() {
  static Harness* instance = new Harness;  // lives to the end of the process
  return *instance;
}

// The lengths of the reads: one byte picks them. 0 sends everything at once;
// otherwise a little generator gives lengths from 1 to that byte's value,
// for the first kMaxCuts reads, and the rest goes in one (each read costs a
// round of the event loop, and a long input cut byte by byte would take most
// of the fuzzer's time).
constexpr std::size_t kMaxCuts = 64;

std::vector<std::string_view> cutIntoReads(std::string_view stream, std::uint8_t pick) {
  std::vector<std::string_view> reads;
  if (pick == 0) {
    reads.push_back(stream);
    return reads;
  }
  std::uint32_t state = pick;
  while (!stream.empty()) {
    state = state * 1103515245u + 12345u;
    std::size_t length = reads.size() < kMaxCuts ? 1 + (state >> 16) % pick : stream.size();
    if (length > stream.size()) length = stream.size();
    reads.push_back(stream.substr(0, length));
    stream.remove_prefix(length);
  }
  return reads;
}

std::size_t unread(int fd) {
  int bytes = 0;
  require(::ioctl(fd, FIONREAD, &bytes) == 0);
  return static_cast<std::size_t>(bytes);
}

// Reads the answers that have arrived; sets `ended` once the server has
// closed the connection.
void drainAnswers(int client, std::string& answers, bool& ended) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n > 0) {
      answers.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || errno != EAGAIN) ended = true;
    return;
  }
}

// Runs the server's passes, none of them waiting, until it has read
// everything sent so far and has nothing more to do without new bytes.
// Anything a handler throws is a finding.
void pump(Harness& h, int server, int client, std::string& answers, bool& ended) {
  for (;;) {
    h.loop.restart();
    std::size_t ran = h.passes.runPass(std::chrono::steady_clock::duration::zero(), Harness::kReach);
    require(h.passes.failures() == 0);
    drainAnswers(client, answers, ended);
    if (ended || (ran == 0 && unread(server) == 0)) return;
  }
}

// How many answers are the success reply to a message: a 200 whose body is
// 71 bytes long (the other 200, to OPTIONS *, has none). The answers' bodies
// are fixed texts, and a Location cannot hold "HTTP/1.1 200 OK": a request
// target holds no blank.
std::size_t successAnswers(std::string_view answers) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = answers.find("HTTP/1.1 200 OK\r\n", at)) != std::string_view::npos; ++at) {
    std::size_t head_end = answers.find("\r\n\r\n", at);
    require(head_end != std::string_view::npos);
    std::string_view head = answers.substr(at, head_end + 2 - at);
    if (head.find("\r\nContent-Length: 71\r\n") != std::string_view::npos) ++count;
  }
  return count;
}

// How many answers are final ones, not "100 Continue".
std::size_t finalAnswers(std::string_view answers) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string_view::npos; ++at)
    if (answers.substr(at, 12) != "HTTP/1.1 100") ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  LoopConnections connections;  // before the connection, which it outlives
  connections.makeCurrent();
  int pair[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  int server = pair[0], client = pair[1];
  require(::fcntl(client, F_SETFL, O_NONBLOCK) == 0);
  ClientSocket socket(h.loop.get_executor());
  socket.assign(net::ip::tcp::v6(), server);
  serveClient(std::move(socket), h.passes.pass());

  bool ended = false;  // the server closed its side
  std::string answers;
  std::vector<std::string_view> reads = cutIntoReads(stream, data[0]);
  // The read before which the server stops, or none: the input's length
  // picks it, which leaves the meaning of the other bytes as it was.
  const std::size_t stop_before = (size * 2654435761u >> 8) % (2 * reads.size() + 1);
  std::size_t answers_before_stop = std::string::npos;
  for (std::size_t i = 0; i <= reads.size(); ++i) {
    if (i == stop_before) {
      answers_before_stop = answers.size();
      connections.beginStop();
      pump(h, server, client, answers, ended);
    }
    if (i == reads.size()) break;
    std::string_view read = reads[i];
    while (!read.empty() && !ended) {
      ssize_t n = ::send(client, read.data(), read.size(), MSG_NOSIGNAL);
      if (n > 0) read.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) break;  // the server closed its side
      pump(h, server, client, answers, ended);
    }
    pump(h, server, client, answers, ended);
  }
  // Everything sent is served: what the client has is all the server will
  // say to these bytes.
  const std::size_t answered = answers.size();
  const bool closed_by_server = ended;
  ::shutdown(client, SHUT_WR);
  // After the end of the input the server closes within its linger time,
  // and then has nothing left to do.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;;) {
    require(std::chrono::steady_clock::now() < deadline);
    h.loop.restart();
    std::size_t ran = h.passes.runPass(10ms, Harness::kReach);
    require(h.passes.failures() == 0);
    drainAnswers(client, answers, ended);
    if (ran == 0 && h.loop.stopped()) break;
  }
  ::close(client);

  answers_so_far = answers;
  require(answers.empty() || answers.rfind("HTTP/1.1 ", 0) == 0);
  require(answers.size() == answered);
  // A reply is sent whole before the next is built, so an answer that began
  // after the stop is one the stop found under way, and the server closes
  // after it.
  if (answers_before_stop != std::string::npos) {
    std::size_t after_stop = finalAnswers(std::string_view(answers).substr(answers_before_stop));
    require(after_stop <= 1);
    require(after_stop == 0 || closed_by_server);
  }
  h.storing.waitUntilIdle();
  std::lock_guard lock(h.mutex);
  require(successAnswers(answers) == h.stored.size());
  h.stored.clear();
  h.console.str("");
  return 0;
}
