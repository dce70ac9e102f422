/*
 * Starts programs for tests, collects what they write and talks to the server over raw TCP. run()
 * and Child both start theirs through spawnProcess: run() reads both pipes to their end within a
 * deadline, while Child keeps a thread that gathers standard error in err_ under mutex_ and wakes
 * the waiters. A status_ of -1 marks a Child that is not reaped yet. Connection gathers received
 * bytes in pending_, from which readResponse cuts one response at a time. The waits for a peer to
 * accept or read look up its sockets in /proc/net, so it must share this network namespace.
 */
#include "test/support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "test/support/eventually.h"

extern char** environ;

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Cut off at 0, because poll takes a negative time-out as "wait for ever". Less than a whole
// millisecond left also counts as 0, which callers treat as time up.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A change "NAME=value" sets a variable and a bare "NAME" removes it; later changes win. The split
// is at the first '=', so "A=b=c" sets A to "b=c".
std::vector<std::string> buildEnvironment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& change : changes) {
    size_t eq = change.find('=');
    if (eq == std::string::npos)
      env.erase(change);
    else
      env[change.substr(0, eq)] = change.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// Starts argv with stdout and stderr on pipes (either may be -1 to inherit
// /dev/null instead). Throws when the program cannot be started.
pid_t spawnProcess(const std::vector<std::string>& argv, const RunOptions& options, int* out_fd,
                   int* err_fd) {
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends themselves out of started programs; just the copies made by
  // dup2 as 1 and 2 survive. A stray write end in some other child would hold back the end of file
  // the readers wait for.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Through a copy above the pipes: dup2 onto the same number would keep
  // the descriptor's close-on-exec flag.
  int descriptor3 = options.descriptor3 < 0 ? -1 : ::fcntl(options.descriptor3, F_DUPFD_CLOEXEC, 10);
  if (options.descriptor3 >= 0 && descriptor3 < 0) throw std::runtime_error("cannot copy descriptor 3");
  // Comes after the two dup2 calls above, since a pipe end may itself have the number 3 and would
  // be overwritten here before it was copied.
  if (descriptor3 >= 0) posix_spawn_file_actions_adddup2(&actions, descriptor3, 3);

  std::vector<std::string> env = buildEnvironment(options.env);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn takes pointers to mutable characters, so it gets copies. The pointers lead into
  // these strings, which must stay unchanged until the call is done.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  // A fresh signal mask and default dispositions, whatever the test did.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  // options.program replaces the file that is run while the program still sees argv[0] as its
  // name. There is no search in PATH, and a relative path is resolved after the change to
  // options.cwd.
  const char* path = options.program.empty() ? argv.at(0).c_str() : options.program.c_str();
  int rc = posix_spawn(&pid, path, &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (descriptor3 >= 0) ::close(descriptor3);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. No
  // process is left to reap in this case.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("cannot start ") + path + ": " + std::strerror(rc));
  }
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return pid;
}

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, death by
// SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

const char* vornBinary() { return VORN_BINARY; }

namespace {

constexpr const char* kRaisedShareVariable = "VORN_TEST_RAISED_SHARE";
constexpr int kRaisedNice = -10;

}  // namespace

// True tells the caller to run the test's body here; false means that a second process has run it,
// or could not be started, and that any failure is already reported. The variable marks that
// second process, so that it takes the first branch instead of starting a third. Without root the
// body runs at the normal share.
bool rerunWithRaisedCpuShare() {
  if (std::getenv(kRaisedShareVariable)) {
    ::setpriority(PRIO_PROCESS, 0, kRaisedNice);  // this thread, and what it starts
    return true;
  }
  if (::geteuid() != 0) return true;
  // There is a current test just while one runs, so this has to be called from within a test. The
  // filter limits the second process to that same test.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> args = {"/proc/self/exe", filter};
  std::vector<std::string> environment = {std::string(kRaisedShareVariable) + "=1"};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  if (rc != 0) {
    ::close(output[0]);
    ADD_FAILURE() << "the test could not run again in a session of its own: " << std::strerror(rc);
    return false;
  }
  // The new session is an autogroup of its own where Linux groups sessions;
  // its nice is its share. Without grouping the file is absent, and the
  // priority the run takes itself is what counts.
  if (fileExists("/proc/" + std::to_string(pid) + "/autogroup")) {
    std::ofstream("/proc/" + std::to_string(pid) + "/autogroup") << kRaisedNice;
  }
  std::string text;
  char buffer[4096];
  // Read to the end before waiting for the process: with nobody reading, a run with much output
  // would fill the pipe and block, and waitpid would not return.
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The output is shown just on failure, as the failure messages of the inner run are found
  // nowhere else.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in a session of its own:\n" << text;
  return false;
}

// The descriptor must be non-blocking, or the write that finds no room would hang. A write of up
// to 4096 bytes to a pipe goes in whole or not at all, so the size is halved on each refusal, down
// to one byte, to use up the last gap. An empty pipe of 65536 bytes takes 16 blocks of 4096.
std::size_t fillPipe(int fd) {
  std::size_t filled = 0;
  std::string block(4096, 'f');
  for (std::size_t size = block.size(); size > 0; size /= 2)
    for (ssize_t n; (n = ::write(fd, block.data(), size)) > 0;) filled += static_cast<std::size_t>(n);
  return filled;
}
const char* vornTestHostBinary() { return VORN_TEST_HOST_BINARY; }

// The working directory belongs to the whole process, so it changes for all threads, and nested
// objects must be destroyed in reverse order for each to restore the right one.
ScratchDir::ScratchDir() {
  char pattern[] = "/tmp/vorn-test-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

// Leaves the directory before removing it. Errors go into `ignored`, because an exception from a
// destructor would end the test process.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
  // Tests may have taken permissions away; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Done before the loop's increment, which is what opens this directory: without read and
    // search permission its entries would not be reached, and without write permission they could
    // not be removed.
    if (it->is_directory(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// Reads until the end instead of asking for the size first, which files under /proc report as 0. A
// missing file gives "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The offset counts bytes: from "abcdef", offset 4 gives "ef". An offset at or past the end gives
// "".
std::string readFileFrom(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Looks at the link itself, so a symbolic link whose target is missing still counts as existing.
bool fileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Both pipes are polled together, since a program blocked on one full pipe would not get to
// closing the other. On time-out it is killed, what it wrote so far is kept, and the status is
// normally 137. The end of a pipe comes when its last holder closes it, so a background process
// that inherited one keeps this waiting up to the deadline.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_fd, err_fd;
  pid_t pid = spawnProcess(argv, options, &out_fd, &err_fd);
  RunResult result;
  auto deadline = Clock::now() + options.timeout;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    int left = remainingMs(deadline);
    if (left == 0 || ::poll(fds, 2, left) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; it has to be read all the same, as the
      // read of 0 bytes is what marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can be watched on with the same
        // array.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  result.exit_status = statusOf(wait_status);
  return result;
}

RunResult runVorn(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {vornBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_fd;
  pid_ = spawnProcess(argv, options, &out_fd, &err_fd_);
  ::close(out_fd);  // the program writes nothing to standard output
  // Drains standard error all the time, so the program does not block on a full pipe while the
  // test does something else.
  reader_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(err_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Taken after the read, which may block for long; err() and the waiters would otherwise be
      // shut out until the program wrote again.
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        // Wakes waiters whose text can no longer come, so that they give up at once instead of
        // sitting out their time-out.
        err_closed_ = true;
        changed_.notify_all();
        return;
      }
      err_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  });
}

Child::~Child() {
  // A failed test shows how the process it ran beside had fared: a server
  // that died under a test leaves only closed connections otherwise.
  std::string fared;
  if (testing::Test::HasFailure() && pid_ > 0) {
    int raw = 0;
    // Asked before the kill below, which would make a server that had died by itself look like one
    // that was still running.
    if (status_ == -1 && ::waitpid(pid_, &raw, WNOHANG) == pid_)
      status_ = statusOf(raw);
    fared = status_ == -1 ? "still ran" : "had ended with status " + std::to_string(status_);
  }
  if (status_ == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int ignored;
    ::waitpid(pid_, &ignored, 0);
  }
  // The order matters: the kill closes the pipe's write end, which lets the reader finish, and the
  // descriptor may be closed just after the reader has stopped using it. err() below then has the
  // whole output.
  if (reader_.joinable()) reader_.join();
  ::close(err_fd_);
  if (!fared.empty()) {
    constexpr std::size_t kShown = 8192;
    std::string said = err();
    if (said.size() > kShown) said = "..." + said.substr(said.size() - kShown);
    std::fprintf(stderr, "pid %d %s; its standard error:\n%s\n", static_cast<int>(pid_), fared.c_str(), said.c_str());
  }
}

std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Child::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForErr([&](const std::string& err) { return err.find(text) != std::string::npos; },
                    timeout);
}

bool Child::waitForErr(const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Waking up may also mean that standard error was closed, so the condition is tested once more
  // for the result. Text that arrived before the close still counts. `done` runs with mutex_ held.
  return changed_.wait_for(lock, timeout, [&] { return done(err_) || err_closed_; }) && done(err_);
}

void Child::signal(int sig) { ::kill(pid_, sig); }

// A process can be reaped once, so its status is kept and later calls return it. A time-out gives
// -1 and leaves the process running. After success err() is complete, because the reader has been
// joined.
int Child::wait(std::chrono::milliseconds timeout) {
  if (status_ != -1) return status_;
  bool ended = eventually(
      [&] {
        int wait_status;
        if (::waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
        status_ = statusOf(wait_status);
        return true;
      },
      timeout);
  if (!ended) return -1;
  if (reader_.joinable()) reader_.join();  // the pipe closes with the process
  return status_;
}

// Gives a bare pid that the caller must reap and, if need be, kill. Standard error goes straight
// to `err_fd` instead of a pipe with a reader, the signal mask is inherited, and a failed start
// gives -1 instead of an exception.
pid_t spawnVorn(const std::vector<std::string>& args, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text = {vornBinary()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return spawned == 0 ? pid : -1;
}

// Null when prlimit is not installed, so that the caller can tell this from a server that fails to
// start, which throws. prlimit replaces itself with the server, so the Child's pid is the
// server's.
std::unique_ptr<Child> startServerWithDescriptorLimit(int descriptors) {
  if (!fileExists("/usr/bin/prlimit")) return nullptr;
  auto server = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/prlimit", "--nofile=" + std::to_string(descriptors), vornBinary(), "--server"});
  if (!server->waitForErr("Waiting for incoming messages...\n") || !waitForPort())
    throw std::runtime_error("server did not start: " + server->err());
  return server;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  // Each probe is a real connection that is closed again at once; the server sees these in
  // addition to the test's own.
  return eventually([port] { return Connection(port).connected(); }, timeout);
}

std::unique_ptr<Child> startServer(const RunOptions& options,
                                   const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {vornBinary(), "--server"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  auto server = std::make_unique<Child>(argv, options);
  // On failure the exception destroys `server`, whose destructor kills and reaps the process.
  if (!server->waitForErr("Waiting for incoming messages...\n") || !waitForPort())
    throw std::runtime_error("server did not start: " + server->err());
  return server;
}

Connection::Connection(int port, const std::string& address) : Connection(port, address, 0) {}

std::unique_ptr<Connection> Connection::withSmallWindow(int receive_buffer, int port) {
  return std::unique_ptr<Connection>(new Connection(port, "127.0.0.1", receive_buffer));
}

Connection::Connection(int port, const std::string& address, int receive_buffer) {
  bool v6 = address.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Before connecting, so that the window offered is small from the start.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take a part, so the loop goes on from `sent`. MSG_NOSIGNAL turns a write to a
    // closed connection into a false return; SIGPIPE would by default end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The peer reads an end of file, while its answer can still be received here.
void Connection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Does at most one receive into pending_. False means either that time is up or that the
// connection has ended; eof_ tells the two apart, and a reset counts as an end too.
bool Connection::fill(Clock::time_point deadline) {
  if (eof_) return false;
  pollfd pfd = {fd_, POLLIN, 0};
  int left = remainingMs(deadline);
  if (left == 0 || ::poll(&pfd, 1, left) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

// One deadline covers the whole response, which is returned raw, chunk framing included. On
// time-out the result is "" and the bytes received stay in pending_.
std::string Connection::readResponse(std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = Clock::now() + timeout;
  size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return "";
  head_end += 4;
  Response head = parseResponse(pending_.substr(0, head_end));
  size_t total = head_end;
  // These responses end with their head even if they carry a Content-Length, as a reply to HEAD
  // may; waiting for that body would run into the time-out.
  bool bodiless = head_request || head.status / 100 == 1 || head.status == 204 || head.status == 304;
  if (!bodiless && head.header("Transfer-Encoding").find("chunked") != std::string::npos) {
    size_t pos = head_end;
    for (;;) {
      size_t line_end;
      while ((line_end = pending_.find("\r\n", pos)) == std::string::npos)
        if (!fill(deadline)) return "";
      size_t size = std::strtoul(pending_.c_str() + pos, nullptr, 16);
      // Size line, its CRLF, the data, its CRLF: "5\r\nhello\r\n" at pos has line_end = pos + 1
      // and need = pos + 1 + 2 + 5 + 2 = pos + 10, where the next chunk starts. Offsets are kept
      // and not pointers, since fill() may move the buffer. The last chunk "0\r\n\r\n" ends at pos
      // + 5.
      size_t need = line_end + 2 + size + 2;
      if (size == 0) {  // no trailers expected
        while (pending_.size() < need)
          if (!fill(deadline)) return "";
        total = need;
        break;
      }
      while (pending_.size() < need)
        if (!fill(deadline)) return "";
      pos = need;
    }
  } else if (!bodiless && head.hasHeader("Content-Length")) {
    total += std::strtoul(head.header("Content-Length").c_str(), nullptr, 10);
    while (pending_.size() < total)
      if (!fill(deadline)) return "";
  } else if (!bodiless && head.status != 100) {
    // With neither framing header, a server that keeps the connection open uses up the whole
    // time-out, and what has come by then is returned.
    while (fill(deadline)) {
    }  // the body runs to the end of the connection
    total = pending_.size();
  }
  std::string response = pending_.substr(0, total);
  // Bytes after this response stay for the next call, so pipelined answers can be read one by one.
  pending_.erase(0, total);
  return response;
}

// Also returns what it has when time runs out; closedByPeer() tells whether the end was really
// reached.
std::string Connection::readUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all = std::move(pending_);
  pending_.clear();
  return all;
}

// Data that arrives meanwhile is kept in pending_ for a later read.
bool Connection::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

namespace {

int portOfAddress(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A row of the system's socket table, as far as the tests read it.
struct SocketRow {
  int local_port = -1;
  int remote_port = -1;  // 0 for a listener
  bool listening = false;
  long receive_queue = -1;  // for a listener, the connections not yet accepted
};

// Calls `take` on each row of /proc/net/tcp and tcp6 until it gives true.
void forEachSocketRow(const std::function<bool(const SocketRow&)>& take) {
  auto portOf = [](const std::string& address) {
    // Addresses and ports are in hexadecimal: "0100007F:1B39" gives 0x1B39 = 6969.
    size_t colon = address.rfind(':');
    return colon == std::string::npos ? -1 : static_cast<int>(std::stol(address.substr(colon + 1), nullptr, 16));
  };
  // Both tables are needed: an IPv4 connection taken by an IPv6 listener is listed in tcp6.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      size_t colon = queues.find(':');
      if (colon == std::string::npos) continue;
      // State 0A is a listening socket. The queues are "send:receive" in hexadecimal, so
      // "00000000:0000001F" gives a receive queue of 31.
      SocketRow row{portOf(local), portOf(remote), state == "0A", std::stol(queues.substr(colon + 1), nullptr, 16)};
      if (take(row)) return;
    }
  }
}

// The bytes waiting unread in the socket whose local port is `local_port` and
// whose peer's port is `remote_port`; -1 if no such socket is listed.
long unreadBytes(int local_port, int remote_port) {
  // Keeps "all read" (0) apart from "no such socket" (-1); the callers depend on the difference.
  long unread = -1;
  forEachSocketRow([&](const SocketRow& row) {
    if (row.local_port != local_port || row.remote_port != remote_port) return false;
    unread = row.receive_queue;
    return true;
  });
  return unread;
}

// How many connections wait to be accepted on the listening sockets of
// `port`; -1 if no listener is listed.
long waitingToBeAccepted(int port) {
  long waiting = -1;
  forEachSocketRow([&](const SocketRow& row) {
    // Adds up all listeners on the port, as several sockets may share it: queues of 2 and 1 give
    // max(-1, 0) + 2 = 2, then 3. Returning false keeps the walk going to the last row.
    if (row.listening && row.local_port == port) waiting = std::max(waiting, 0L) + row.receive_queue;
    return false;
  });
  return waiting;
}

// Polls `done` with the ports of the connection `fd` (its own, its peer's)
// until it holds; false on time-out or for a descriptor that is no connection.
bool pollWithPorts(int fd, std::chrono::milliseconds timeout, const std::function<bool(int, int)>& done) {
  sockaddr_storage local{}, remote{};
  socklen_t local_size = sizeof local, remote_size = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
    return false;
  int own_port = portOfAddress(local), peer_port = portOfAddress(remote);
  return eventually([&] { return done(own_port, peer_port); }, timeout);
}

}  // namespace

bool Connection::waitUntilAccepted(std::chrono::milliseconds timeout) {
  // The peer's end of the connection is listed once its handshake is done,
  // and then waits in the listener's queue until it is accepted.
  return pollWithPorts(fd_, timeout, [](int own_port, int peer_port) {
    // The ports are swapped because the row wanted is the peer's end. The queue must be empty
    // altogether, so other connections waiting on that port delay this too, and a vanished
    // listener (-1) does not pass.
    return unreadBytes(peer_port, own_port) >= 0 && waitingToBeAccepted(peer_port) == 0;
  });
}

bool Connection::waitUntilPeerHasRead(std::chrono::milliseconds timeout) {
  // Qualified, because inside the class the plain name finds this member and not the free
  // function.
  return test::waitUntilPeerHasRead(fd_, timeout);
}

bool waitUntilPeerHasRead(int fd, std::chrono::milliseconds timeout) {
  // Our own send queue empties once the peer's system has the bytes; then
  // the peer's receive queue tells whether the peer has read them.
  return pollWithPorts(fd, timeout, [fd](int own_port, int peer_port) {
    // Counts bytes not yet acknowledged as well. A peer socket that is gone gives -1 from
    // unreadBytes, not 0, so the wait then runs to its time-out.
    int unsent = 0;
    return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && unreadBytes(peer_port, own_port) == 0;
  });
}

std::string exchange(const std::string& request, std::chrono::milliseconds timeout) {
  Connection connection;
  if (!connection.connected() || !connection.send(request)) return "";
  // The response alone does not show that it answers a HEAD, so readResponse has to be told not to
  // wait for a body.
  bool head = request.rfind("HEAD ", 0) == 0;
  return connection.readResponse(timeout, head);
}

// The result points into `headers` and is valid while that vector is unchanged. Of repeated names
// the first wins.
const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& name) {
  for (auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return &value;
  return nullptr;
}

std::string Response::header(const std::string& name) const {
  const std::string* value = findHeader(headers, name);
  return value ? *value : "";
}

// Tells an absent header from one with an empty value, which header() gives alike as "".
bool Response::hasHeader(const std::string& name) const { return findHeader(headers, name) != nullptr; }

Response parseResponse(const std::string& raw) {
  Response response;
  size_t head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) response.body = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  response.status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters and its status starts at index 9; a shorter line leaves the
  // status at its default.
  if (response.status_line.size() >= 12) response.status = std::atoi(response.status_line.c_str() + 9);
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                         : line_end - start);
    // The first colon splits the line, so "Host: localhost:6969" keeps "localhost:6969" as its
    // value. Lines without a colon are passed over.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  return response;
}

// Content-Length counts bytes, not characters: a body with one "é" in UTF-8 counts 2 for it.
std::string postMessage(const std::string& body, const std::string& target) {
  return "POST " + target + " HTTP/1.1\r\nHost: localhost:6969\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace test
