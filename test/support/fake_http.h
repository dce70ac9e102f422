#pragma once

// A scripted HTTP peer for the sender's tests: it plays the message server
// or a proxy, records the raw bytes of every request it receives and answers
// each with canned bytes.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

// Serves connections one after another on a loopback address in a thread of
// its own. On each it reads one request (its head and a Content-Length body,
// within a deadline), records it, writes what the handler returns for it and
// closes the connection. An empty answer closes without writing anything.
class FakeHttpServer {
 public:
  // Gets the number of the request (0 for the first) and its raw bytes.
  using Handler = std::function<std::string(size_t index, const std::string& request)>;

  // Listens on `address`:`port`; port 0 picks a free one (see port()).
  explicit FakeHttpServer(Handler handler, int port = 6969, const std::string& address = "127.0.0.1");
  // Always answers with `reply`.
  explicit FakeHttpServer(std::string reply, int port = 6969, const std::string& address = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool listening() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  // The raw bytes of every request received so far, in order.
  std::vector<std::string> requests() const;
  // Waits until `count` requests have arrived; false on time-out.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();
  Handler handler_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
};

// A listening TCP socket on `address`:`port` (IPv4 or IPv6 text; port 0
// picks a free one, given back in `bound_port`), or -1.
int listenOn(const std::string& address, int port, int& bound_port);
inline int listenOn(const std::string& address, int port) {
  int bound_port;
  return listenOn(address, port, bound_port);
}

// A request as the fake server saw it, for assertions.
struct RawRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // The value of the first header of that name (case ignored), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};
RawRequest parseRequest(const std::string& raw);

// An HTTP/1.1 reply with the given status line remainder ("200 OK"), extra
// header lines (each ending in CRLF) and a body with its Content-Length.
std::string httpReply(const std::string& status, const std::string& body, const std::string& headers = "");

// The gzip-compressed form of `text`.
std::string gzipBytes(const std::string& text);

}  // namespace test
