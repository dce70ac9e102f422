// Heap allocations per request on the server's reply path in steady state.
// The server's own connection code serves one client in process over a
// socket pair, on an event loop run the way the server runs its loops, with
// a storing queue whose store does nothing. Every operator new and every
// malloc of the process is counted, apart by the thread that made it: the
// connection's event loop, the storing thread, anything else (the client
// thread here, which is written not to allocate while it is measured).
//
//   alloc_bench [--requests=N] [--warmup=N] [--json=FILE]
//
// Prints one line per way of sending (pipelined, one at a time); --json
// also writes the figures for bench/table.py.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/console_log.h"
#include "server/connection.h"
#include "server/event_loop.h"
#include "server/storing_queue.h"

// glibc's own allocator, under the names it keeps for programs that replace
// malloc.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

enum Role { kOther, kLoop, kStoring, kRoles };

// Counted with relaxed atomics: only totals are read, once the threads are
// quiet. Thread-local roles of the executable itself need no allocation.
struct Counters {
  std::atomic<std::uint64_t> news[kRoles];
  std::atomic<std::uint64_t> mallocs[kRoles];
  std::atomic<std::uint64_t> bytes[kRoles];
};
Counters counters;
thread_local Role role = kOther;

void countNew(std::size_t size) {
  counters.news[role].fetch_add(1, std::memory_order_relaxed);
  counters.bytes[role].fetch_add(size, std::memory_order_relaxed);
}
void countMalloc(std::size_t size) {
  counters.mallocs[role].fetch_add(1, std::memory_order_relaxed);
  counters.bytes[role].fetch_add(size, std::memory_order_relaxed);
}

void* allocateCounted(std::size_t size, std::size_t alignment) {
  countNew(size);
  if (size == 0) size = 1;
  void* pointer = alignment > alignof(std::max_align_t) ? __libc_memalign(alignment, size) : __libc_malloc(size);
  if (!pointer) throw std::bad_alloc();
  return pointer;
}

}  // namespace

// Every form of operator new ends in one of these; operator new does not go
// through the counting malloc below, so nothing is counted twice.
void* operator new(std::size_t size) { return allocateCounted(size, 0); }
void* operator new[](std::size_t size) { return allocateCounted(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocateCounted(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocateCounted(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  countNew(size);
  return __libc_malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  countNew(size);
  return __libc_malloc(size ? size : 1);
}
void operator delete(void* pointer) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { __libc_free(pointer); }

// The C allocator, counted and passed on to glibc's.
extern "C" {
void* malloc(std::size_t size) {
  countMalloc(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  countMalloc(count * size);
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  countMalloc(size);
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  countMalloc(size);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  countMalloc(size);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  countMalloc(size);
  void* pointer = __libc_memalign(alignment, size);
  if (!pointer) return ENOMEM;
  *out = pointer;
  return 0;
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace {

namespace net = boost::asio;

struct Snapshot {
  std::uint64_t news[kRoles], mallocs[kRoles], bytes[kRoles];
};

Snapshot snapshot() {
  Snapshot s;
  for (int r = 0; r < kRoles; ++r) {
    s.news[r] = counters.news[r].load();
    s.mallocs[r] = counters.mallocs[r].load();
    s.bytes[r] = counters.bytes[r].load();
  }
  return s;
}

// The requests post.lua sends: 8 user names in turn, a 40-byte message.
std::vector<std::string> makeRequests() {
  const char* const kNames[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
  std::vector<std::string> requests;
  for (const char* name : kNames) {
    std::string body =
        std::string(R"({"username":")") + name + R"(","message":"the quick brown fox jumps over lazy dogs"})";
    requests.push_back("POST /msg HTTP/1.1\r\nHost: 127.0.0.1:6969\r\nContent-Type: application/json\r\n"
                       "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  return requests;
}

// The client side: plain system calls on a blocking descriptor and buffers
// made before the measuring starts.
class BlockingClient {
 public:
  explicit BlockingClient(int fd) : fd_(fd), requests_(makeRequests()) {}

  // Sends one request and reads the reply; learns the reply's length from
  // the first (the date in it has a fixed width).
  bool exchangeOne(std::size_t i) {
    const std::string& request = requests_[i % requests_.size()];
    if (!writeAll(request.data(), request.size())) return false;
    if (reply_size_ == 0) return learnReplySize();
    return readBytes(reply_size_);
  }

  // Lays out `count` requests back to back for exchangePipelined.
  void preparePipelined(std::size_t count) {
    stream_.clear();
    for (std::size_t i = 0; i < count; ++i) stream_ += requests_[i % requests_.size()];
    pipelined_count_ = count;
  }

  // Sends the prepared requests while reading the replies.
  bool exchangePipelined() {
    std::size_t sent = 0, expected = pipelined_count_ * reply_size_, received = 0;
    while (received < expected) {
      pollfd p{fd_, static_cast<short>(POLLIN | (sent < stream_.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      if (p.revents & POLLOUT) {
        ssize_t n = ::send(fd_, stream_.data() + sent, std::min<std::size_t>(stream_.size() - sent, 65536),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (p.revents & POLLIN) {
        ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n <= 0) return false;
        received += static_cast<std::size_t>(n);
      }
    }
    return received == expected;
  }

  std::size_t replySize() const { return reply_size_; }

 private:
  bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool readBytes(std::size_t size) {
    while (size > 0) {
      ssize_t n = ::recv(fd_, buffer_, std::min(size, sizeof buffer_), 0);
      if (n <= 0) return false;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool learnReplySize() {
    std::size_t have = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer_ + have, sizeof buffer_ - have, 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
      std::string_view text(buffer_, have);
      std::size_t head_end = text.find("\r\n\r\n");
      if (head_end == std::string_view::npos) continue;
      std::size_t field = text.find("Content-Length: ");
      if (field == std::string_view::npos || field > head_end) return false;
      reply_size_ = head_end + 4 + std::strtoul(buffer_ + field + 16, nullptr, 10);
      return have == reply_size_ || readBytes(reply_size_ - have);
    }
  }

  int fd_;
  std::vector<std::string> requests_;
  std::string stream_;
  std::size_t pipelined_count_ = 0;
  std::size_t reply_size_ = 0;
  char buffer_[1 << 16];
};

struct Figures {
  double per_request[kRoles];  // news + mallocs
  double news[kRoles], mallocs[kRoles], bytes[kRoles];
};

Figures difference(const Snapshot& before, const Snapshot& after, std::size_t requests) {
  Figures f{};
  for (int r = 0; r < kRoles; ++r) {
    f.news[r] = double(after.news[r] - before.news[r]) / double(requests);
    f.mallocs[r] = double(after.mallocs[r] - before.mallocs[r]) / double(requests);
    f.bytes[r] = double(after.bytes[r] - before.bytes[r]) / double(requests);
    f.per_request[r] = f.news[r] + f.mallocs[r];
  }
  return f;
}

std::string figuresJson(const Figures& f) {
  char text[512];
  std::snprintf(text, sizeof text,
                "{\"total\": %.3f, \"loop\": %.3f, \"storing\": %.3f, \"other\": %.3f, "
                "\"loop_new\": %.3f, \"loop_malloc\": %.3f, \"storing_new\": %.3f, \"storing_malloc\": %.3f, "
                "\"bytes\": %.1f}",
                f.per_request[kLoop] + f.per_request[kStoring] + f.per_request[kOther], f.per_request[kLoop],
                f.per_request[kStoring], f.per_request[kOther], f.news[kLoop], f.mallocs[kLoop], f.news[kStoring],
                f.mallocs[kStoring], f.bytes[kLoop] + f.bytes[kStoring] + f.bytes[kOther]);
  return text;
}

void print(const char* way, std::size_t requests, const Figures& f) {
  std::printf("%-11s %zu requests: %.2f allocations/request: connection's thread %.2f (new %.2f, malloc %.2f),"
              " storing thread %.2f (new %.2f, malloc %.2f), other %.2f; %.0f bytes/request\n",
              way, requests, f.per_request[kLoop] + f.per_request[kStoring] + f.per_request[kOther],
              f.per_request[kLoop], f.news[kLoop], f.mallocs[kLoop], f.per_request[kStoring], f.news[kStoring],
              f.mallocs[kStoring], f.per_request[kOther], f.bytes[kLoop] + f.bytes[kStoring] + f.bytes[kOther]);
}

std::size_t numberFlag(int argc, char** argv, const char* name, std::size_t fallback) {
  std::size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], name, length) == 0) return std::strtoul(argv[i] + length, nullptr, 10);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t requests = numberFlag(argc, argv, "--requests=", 10000);
  const std::size_t warmup = std::max<std::size_t>(1, numberFlag(argc, argv, "--warmup=", 1000));
  const char* json_path = nullptr;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--json=", 7) == 0) json_path = argv[i] + 7;

  // The receipt lines go where the server's go, through the same batching,
  // but to nowhere: standard error is /dev/null while serving.
  int saved_stderr = ::dup(2);
  std::FILE* null = std::fopen("/dev/null", "w");
  ::dup2(fileno(null), 2);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  net::io_context loop{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  StoringQueue storing(1, StoringQueue::kDefaultBound, [](MessageEvent) { role = kStoring; });
  ClientSocket socket(loop.get_executor());
  socket.assign(net::ip::tcp::v6(), pair[0]);
  EventLoop passes(loop, storing);
  serveClient(std::move(socket), passes.pass());
  std::atomic<bool> ended{false};

  Figures pipelined{}, sequential{};
  bool ok = true;
  std::thread client_thread([&] {
    BlockingClient client(pair[1]);
    // Warm-up: buffers, the reply of this second and the queue's storage
    // reach their steady size.
    for (std::size_t i = 0; i < warmup && ok; ++i) ok = client.exchangeOne(i);
    client.preparePipelined(warmup);
    ok = ok && client.exchangePipelined();
    client.preparePipelined(requests);
    storing.waitUntilIdle();
    Snapshot before = snapshot();
    ok = ok && client.exchangePipelined();
    storing.waitUntilIdle();
    Snapshot after = snapshot();
    pipelined = difference(before, after, requests);

    before = snapshot();
    for (std::size_t i = 0; i < requests && ok; ++i) ok = client.exchangeOne(i);
    storing.waitUntilIdle();
    after = snapshot();
    sequential = difference(before, after, requests);
    ended = true;
    loop.stop();
  });

  // The server's own event loop, as each of its threads runs one.
  role = kLoop;
  {
    auto work = net::make_work_guard(loop);
    while (!loop.stopped()) passes.runPass();
  }
  role = kOther;
  client_thread.join();
  ::close(pair[1]);
  ::dup2(saved_stderr, 2);

  if (!ok || !ended) {
    std::fprintf(stderr, "alloc_bench: the exchange with the connection failed\n");
    return 1;
  }
  print("pipelined", requests, pipelined);
  print("one by one", requests, sequential);
  if (json_path) {
    std::FILE* out = std::fopen(json_path, "w");
    if (!out) {
      std::perror(json_path);
      return 1;
    }
    std::fprintf(out, "{\"requests\": %zu, \"warmup\": %zu, \"pipelined\": %s, \"sequential\": %s}\n", requests,
                 warmup, figuresJson(pipelined).c_str(), figuresJson(sequential).c_str());
    std::fclose(out);
  }
  return 0;
}
