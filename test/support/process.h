#pragma once

// Helpers for tests at the process boundary: scratch working directories,
// running the real binary, and talking raw HTTP to a server under test.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// The program under test, and a build of it whose server host is
// "vorn-test.invalid".
const char* vornBinary();
const char* vornTestHostBinary();

// A fresh, empty working directory that the test process enters for its
// lifetime; the previous directory is restored and the tree removed after.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` inside this directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
};

// Writes to the non-blocking `fd` until the pipe behind it takes not one
// byte more; gives how many it took.
std::size_t fillPipe(int fd);

// Whole-file helpers; readFile gives "" for a missing file.
std::string readFile(const std::string& path);
// What the file holds from byte `offset` on ("" for a missing file, or one
// no longer than that): for a file that another process keeps appending to.
std::string readFileFrom(const std::string& path, size_t offset);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// For a test that compares the server's times with and without a competing
// client, which measures the server only while other work does not ration
// the CPU it and its clients share: on a machine where that work runs in
// sessions of its own, Linux shares the CPU between sessions first, and a
// test whose own client keeps its session busy then waits for the CPU, with
// the server, longer than one whose session mostly sleeps. As root, runs the
// calling test again in a session of its own whose share is raised above
// other work (and at a raised priority, where sessions are not grouped),
// gives false, and has that run's result count as this test's; elsewhere,
// and in that run, gives true: the test goes on here.
bool rerunWithRaisedCpuShare();

struct RunOptions {
  std::string cwd;                 // empty: the current directory
  std::vector<std::string> env;    // "K=V" sets, "K" unsets; applied to ours
  std::chrono::milliseconds timeout = 30s;
  // When set, the executable to start; argv is then passed exactly as given
  // (it may even be empty) instead of starting argv[0].
  std::string program;
  // When set, this descriptor of ours becomes the program's descriptor 3,
  // as a service manager hands over a listening socket.
  int descriptor3 = -1;
};

struct RunResult {
  int exit_status = -1;  // the exit code, or 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments to its end and captures both streams.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// The same for the program under test: runVorn({"--msg", "hi"}).
RunResult runVorn(const std::vector<std::string>& args, const RunOptions& options = {});

// A process that runs beside the test, with its standard error collected.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Everything written to standard error so far.
  std::string err() const;
  // Waits until standard error holds `text`; false on time-out.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  // Waits until `done` holds for standard error so far; false on time-out.
  bool waitForErr(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = 10s) const;
  void signal(int sig);
  // Waits for the process to end; its status as RunResult counts it, or -1 on
  // time-out.
  int wait(std::chrono::milliseconds timeout = 10s);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string err_;
  bool err_closed_ = false;
};

// Starts the program under test with `args`, its standard error on `err_fd`,
// standard input and output on /dev/null, and every signal at its default
// disposition (SIGPIPE too, whatever the test's own is). Gives its pid, or -1.
pid_t spawnVorn(const std::vector<std::string>& args, int err_fd);

// `vorn --server` in the current directory (or options.cwd), returned once
// port 6969 on the loopback address takes connections.
std::unique_ptr<Child> startServer(const RunOptions& options = {},
                                   const std::vector<std::string>& extra_args = {});

// The same, started under prlimit with at most `descriptors` open files; null
// where there is no prlimit.
std::unique_ptr<Child> startServerWithDescriptorLimit(int descriptors);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port = 6969, std::chrono::milliseconds timeout = 10s);

// A TCP connection to a local port, with deadlines on every read.
class Connection {
 public:
  explicit Connection(int port = 6969, const std::string& address = "127.0.0.1");
  // A connection whose receive buffer, and so the window it offers, is
  // `receive_buffer` bytes: a peer cannot send it much more at once.
  static std::unique_ptr<Connection> withSmallWindow(int receive_buffer, int port = 6969);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  void shutdownWrite();
  // Reads one HTTP response (head and a Content-Length or chunked body,
  // none for `head_request`); "" on time-out or close before it is complete.
  std::string readResponse(std::chrono::milliseconds timeout = 10s, bool head_request = false);
  // Reads until the peer closes; gives what arrived (also on time-out).
  std::string readUntilClose(std::chrono::milliseconds timeout = 10s);
  // True when the peer closes (end of stream or reset) within the time.
  bool closedByPeer(std::chrono::milliseconds timeout = 10s);
  // Waits until the peer has read everything sent so far, as the system's
  // socket table tells for a peer on this machine (and in this network
  // namespace). Lets a test hand the server pieces that arrive as separate
  // reads. False on time-out.
  bool waitUntilPeerHasRead(std::chrono::milliseconds timeout = 10s);
  // Waits until the peer, a listener on this machine (and in this network
  // namespace), has accepted this connection, as the socket table tells.
  // False on time-out.
  bool waitUntilAccepted(std::chrono::milliseconds timeout = 10s);

 private:
  Connection(int port, const std::string& address, int receive_buffer);
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;  // bytes read past the last response
  bool eof_ = false;
};

// Connection::waitUntilPeerHasRead for any connected TCP socket `fd` of
// ours, such as one a test's own listener accepted.
bool waitUntilPeerHasRead(int fd, std::chrono::milliseconds timeout = 10s);

// Sends one request on a fresh connection and reads one response.
std::string exchange(const std::string& request, std::chrono::milliseconds timeout = 10s);

// The value of the first header named `name` (letter case ignored), or null.
const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& name);

// A parsed response, for assertions.
struct Response {
  std::string status_line;  // without CRLF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // The value of the first header of that name (case ignored), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};
Response parseResponse(const std::string& raw);

// A POST on /msg with the given body and a Content-Length.
std::string postMessage(const std::string& body, const std::string& target = "/msg");

}  // namespace test
