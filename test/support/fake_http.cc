/*
 * Plays an HTTP server for tests, on a background thread that serves one connection at a time, one
 * request on each. serve() reads the request, records it under mutex_, wakes waitForRequests, and
 * only then asks the handler for the reply, sends it and closes. Each poll watches the stop
 * eventfd beside the socket, so the destructor can end a wait for input early. The parser below
 * also serves the reader here, which needs Content-Length to know where a request ends.
 */
#include "test/support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "test/support/process.h"

namespace test {

namespace {

// For the whole request, not for each read: a client that sends a byte now and then does not
// extend it.
constexpr auto kRequestDeadline = std::chrono::seconds(10);


// Waits for `fd` to become readable, or for the stop signal or the deadline.
bool waitReadable(int fd, int stop_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Computed anew on every round, so that a poll interrupted by a signal resumes with the time
    // that remains.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // The stop signal wins even when `fd` has bytes to read as well.
    if (n <= 0 || fds[1].revents) return false;
    return true;
  }
}

// Reads one request: the head up to its empty line and as many body bytes as
// its Content-Length says. Gives what arrived, complete or not.
std::string readRequest(int fd, int stop_fd) {
  auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  std::string data;
  // npos stands for a head that is not complete yet; after that this is the full size of the
  // request in bytes.
  size_t wanted = std::string::npos;
  while (wanted == std::string::npos || data.size() < wanted) {
    if (!waitReadable(fd, stop_fd, deadline)) break;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    if (wanted == std::string::npos) {
      // Searches everything so far, since the empty line may be split between two reads.
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      RawRequest head = parseRequest(data.substr(0, end + 4));
      std::string length = head.header("Content-Length");
      // With the empty line's bytes starting at 56 and a Content-Length of 5, the request is
      // complete at 56 + 4 + 5 = 65 bytes. Without the header, it ends with its head.
      wanted = end + 4 + (length.empty() ? 0 : std::stoul(length));
    }
  }
  return data;
}

void writeAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return; SIGPIPE would by default end the test process.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

// Takes numeric IPv4 or IPv6 addresses, no host names. Gives the listening descriptor, or -1 with
// `bound_port` untouched. For port 0 the system picks a free port, which getsockname then tells.
int listenOn(const std::string& address, int port, int& bound_port) {
  sockaddr_storage storage{};
  socklen_t length;
  int family;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    family = v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    return -1;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 socket off IPv4 traffic, so that an IPv4 listener can have the same port number.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  bound_port = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

FakeHttpServer::FakeHttpServer(Handler handler, int port, const std::string& address)
    : handler_(std::move(handler)) {
  listen_fd_ = listenOn(address, port, port_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because serve() polls both descriptors. When listening failed there is no
  // thread, and the destructor checks for that.
  if (listen_fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::FakeHttpServer(std::string reply, int port, const std::string& address)
    : FakeHttpServer([reply](size_t, const std::string&) { return reply; }, port, address) {}

FakeHttpServer::~FakeHttpServer() {
  uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable after this one write, and every later poll sees
  // it too. The join comes before the closes because the thread uses these descriptors until it
  // ends.
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(stop_fd_);
}

void FakeHttpServer::serve() {
  for (;;) {
    // The destructor's signal ends the loop; no wait here has a deadline of
    // its own beyond that, since the server lives only as long as its test.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = readRequest(fd, stop_fd_);
    size_t index;
    {
      std::lock_guard lock(mutex_);
      index = requests_.size();
      // Recorded before the reply is sent: a client that has its reply can count on finding its
      // request in requests().
      requests_.push_back(request);
    }
    changed_.notify_all();
    // Called on the server's thread with the mutex released, so a handler may call requests()
    // without a deadlock.
    std::string reply = handler_(index, request);
    writeAll(fd, reply);
    ::shutdown(fd, SHUT_WR);
    // Let the peer read the reply before the close: unread request bytes
    // would otherwise turn the close into a reset that can destroy it.
    waitReadable(fd, stop_fd_, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    ::close(fd);
  }
}

std::vector<std::string> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts all requests since the start, not just new ones, so it returns at once when enough have
// already come. False means the time ran out.
bool FakeHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Gives "" for a missing header and for an empty one alike; hasHeader tells them apart.
std::string RawRequest::header(const std::string& name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : "";
}

bool RawRequest::hasHeader(const std::string& name) const { return findHeader(headers, name) != nullptr; }

// Accepts incomplete text and leaves what is missing empty. Header fields keep their order and
// repetitions.
RawRequest parseRequest(const std::string& raw) {
  RawRequest request;
  size_t head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) request.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  request.method = line.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4 on.
  // Without a second space, the rest of the line is the target.
  if (sp1 != std::string::npos) request.target = line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
  if (sp2 != std::string::npos) request.version = line.substr(sp2 + 1);
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string field = head.substr(at, end - at);
    size_t colon = field.find(':');
    std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // A line without a colon becomes a name with an empty value.
    request.headers.emplace_back(field.substr(0, colon), value);
    at = end + 2;
  }
  return request;
}

// `headers` goes in as it is, so each line in it must bring its own "\r\n".
std::string httpReply(const std::string& status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string gzipBytes(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest size the output can have, so a single deflate call with
  // Z_FINISH is enough; total_out then cuts the string to what was written.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace test
