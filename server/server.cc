// Server mode: the listener, the event loops and the threads that run them,
// the storing threads, and the end on a signal or an accept failure.

#include "server/server.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/console_log.h"
#include "server/connection.h"
#include "server/drain.h"
#include "server/event_loop.h"
#include "server/listener.h"
#include "server/message_log.h"
#include "server/storing_queue.h"
#include "wire/port.h"

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
// How long an accept waits for a storing thread that holds the descriptor it
// freed from its reserve, before it looks again.
constexpr auto kReserveTurnPause = 5ms;
// Connections accepted in a row before the listener's loop serves its other
// work: a burst of them is taken in handfuls.
constexpr std::size_t kAcceptsPerTurn = 32;
// Storing is open, one write, close per file a turn. Two storing threads keep
// up with eight event loops while a turn finds several messages for a file;
// more would only take cores from the connections and make turns smaller.
// Where messages go to many files, two fall behind: beyond four loops there
// are more, which wake only while messages pile up (see StoringQueue). On
// two cores a second one costs more than it stores.
std::size_t storingThreadsFor(std::size_t loops) {
  return loops <= 4 ? std::clamp<std::size_t>((loops + 1) / 2, 1, 2) : std::min<std::size_t>((loops + 1) / 2, 4);
}

// While one lives, the threads the calling thread starts are batch threads
// (SCHED_BATCH): the same share of the CPUs as the others, but one that wakes
// does not preempt the thread running on its CPU; it runs when that thread
// sleeps or has had its time slice. A thread started under another policy
// (chosen by whoever runs the server) keeps it.
class BatchPolicyForNewThreads {
 public:
  BatchPolicyForNewThreads() {
    if (sched_getscheduler(0) != SCHED_OTHER || sched_getparam(0, &normal_) != 0) return;
    sched_param batch{};
    changed_ = sched_setscheduler(0, SCHED_BATCH, &batch) == 0;
  }
  ~BatchPolicyForNewThreads() {
    if (changed_) sched_setscheduler(0, SCHED_OTHER, &normal_);
  }
  BatchPolicyForNewThreads(const BatchPolicyForNewThreads&) = delete;
  BatchPolicyForNewThreads& operator=(const BatchPolicyForNewThreads&) = delete;

 private:
  sched_param normal_{};
  bool changed_ = false;
};

// The storing threads are batch threads. They sleep and wake many thousand
// times a second under load; woken with the usual policy, each took the CPU
// from an event loop in the middle of its pass, and where the threads
// outnumber the CPUs (four loops and two storing threads on four CPUs) the
// connections of that loop waited a time slice for it: the rare slow reply
// of a lightly loaded server. Storing is off the reply path and can wait.
StoringQueue startStoringThreads(std::size_t threads) {
  BatchPolicyForNewThreads batch;
  return StoringQueue(threads);
}

using LoopContext = std::unique_ptr<net::io_context>;  // of one event loop (see EventLoop)

// Why serving ended; written once by the loop-0 thread, read after all
// event-loop threads have stopped.
struct ServingEnd {
  int signal = 0;          // a stopping signal (takeStoppingSignals), or 0
  std::string fatal_text;  // the accept failure, when signal is 0
};

// Connections are spread over one event loop per CPU that this process may
// run on (taskset and cgroups narrow that below the machine's count). Each
// loop holds three descriptors of its own, so under a small descriptor limit
// there are fewer loops, leaving most descriptors to the connections.
unsigned eventLoopCount() {
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    count = static_cast<unsigned>(CPU_COUNT(&cpus));
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    count = std::min<rlim_t>(count, std::max<rlim_t>(1, files.rlim_cur / 16));
  return count;
}

// Asio makes an event loop's own descriptors (epoll, its wake-up event, its
// timer) on the first socket or timer that uses the loop. Made then, under a
// shortage of descriptors, they fail a connection of that loop for good; made
// here, at start-up, a shortage is the fatal line before serving begins.
void prepareEventLoop(net::io_context& loop) { net::steady_timer first_timer(loop); }

void stopAll(std::vector<LoopContext>& loops) {
  for (auto& loop : loops) loop->stop();
}

// Failures of accept that go away by themselves: the server waits and tries
// again instead of ending.
bool isPassingAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::interrupted || ec == net::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == net::error::would_block ||
         ec == net::error::try_again || ec == net::error::timed_out || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory;
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= 1s && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::string listenerAddress(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return kListenAddress;
  std::string host = local.address().to_string();
  if (local.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(local.port());
}

// An accepted descriptor on its way to the loop that serves it; closed if it
// never gets there (its loop stopped first) or that loop's reactor refuses it.
class AcceptedDescriptor {
 public:
  explicit AcceptedDescriptor(int fd) : fd_(fd) {}
  AcceptedDescriptor(AcceptedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedDescriptor& operator=(AcceptedDescriptor&&) = delete;
  ~AcceptedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Serves an accepted connection on `loop`, whose connections are
// `connections`. The socket is made there, by the loop's own thread: making
// it registers the descriptor with that loop's reactor, which runs without
// the locks that would let another thread do so (see serveUntilStopped()).
void startConnection(net::io_context& loop, LoopConnections& connections, AcceptedDescriptor accepted,
                     tcp protocol, const std::string& address) {
  net::post(loop, [&loop, &connections, accepted = std::move(accepted), protocol, &address]() mutable {
    ClientSocket socket(loop.get_executor());
    boost::system::error_code ec;
    socket.assign(protocol, accepted.get(), ec);
    if (ec) {
      // The reactor refused the descriptor (out of memory, or of epoll
      // watches). assign leaves it open: `accepted` closes it, and its client
      // sees the connection end.
      logLine("http: Accept error: accept tcp " + address + ": " + causeText(ec));
      return;
    }
    accepted.release();  // the socket's now
    // One write per answer: pipelined answers must not wait for the ACK of
    // the one before.
    socket.set_option(tcp::no_delay(true), ec);
    serveClient(std::move(socket), connections.loopPass());
  });
}

// Has `step` run on the connections of every event loop, on the loop's own
// thread.
void postToLoops(std::vector<LoopContext>& loops, LoopConnections* connections, void (LoopConnections::*step)()) {
  for (std::size_t i = 0; i < loops.size(); ++i)
    net::post(*loops[i], [&loop_connections = connections[i], step] { (loop_connections.*step)(); });
}

// Accepts connections one after another and deals them to the event loops in
// turn; each is served on its loop by a state machine of completion handlers
// of its own (server/connection.cc). The descriptor is taken here, by
// accept4 itself, and the socket made on the loop that serves it: an
// accepted Asio socket would be registered with that loop's reactor from
// this thread. Once a stopping signal has closed the listener,
// it tells the loops that no more connections come. `address` names the
// listener in error lines; it outlives the event loops.
net::awaitable<void> acceptConnections(tcp::acceptor& acceptor, const std::string& address,
                                       net::steady_timer& backoff, std::vector<LoopContext>& loops,
                                       LoopConnections* connections, ServingEnd& end) {
  boost::system::error_code protocol_ec;
  const tcp protocol = acceptor.local_endpoint(protocol_ec).protocol();
  acceptor.non_blocking(true, protocol_ec);
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  std::size_t accepted_in_turn = 0;
  for (;;) {
    if (end.signal != 0) {
      // The listener is closed. Every connection accepted before was posted
      // to its loop ahead of this, and no loop ends its stop before this has
      // come.
      postToLoops(loops, connections, &LoopConnections::noMoreConnections);
      co_return;
    }
    int fd = -1;
    int error = 0;
    bool turn_refused = false;
    {
      // A storing thread that has freed its descriptor in reserve for an
      // open holds this alone (reserveTurn in server/message_log.h): an
      // accept now would take the number it freed, and the message it gave
      // it up for would be lost. Its open may take long (a FIFO waits for
      // its reader), so the accept waits a little rather than hold the loop.
      std::shared_lock turn(reserveTurn(), std::try_to_lock);
      if (turn.owns_lock()) {
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        error = errno;
      } else {
        turn_refused = true;
      }
    }
    if (turn_refused) {
      backoff.expires_after(kReserveTurnPause);
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    if (fd >= 0) {
      delay = 0ms;
      startConnection(*loops[next], connections[next], AcceptedDescriptor(fd), protocol, address);
      next = (next + 1) % loops.size();
      // Other work of this loop gets its turn within a burst of connections.
      if (++accepted_in_turn % kAcceptsPerTurn == 0) co_await net::post(acceptor.get_executor(), net::use_awaitable);
      continue;
    }
    boost::system::error_code ec(error, net::error::get_system_category());
    if (ec == net::error::would_block || ec == net::error::try_again) {
      auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
      if (!wait_ec || end.signal != 0) continue;
      ec = wait_ec;
    } else if (ec == net::error::interrupted || ec == net::error::connection_aborted || ec.value() == EPROTO) {
      continue;  // the call, or the one connection, failed: the next may not
    }
    std::string text = "accept tcp " + address + ": accept: " + causeText(ec);
    if (!isPassingAcceptError(ec)) {
      end.fatal_text = text;
      stopAll(loops);
      co_return;
    }
    delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
    logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
    backoff.expires_after(delay);
    co_await backoff.async_wait(kNoThrow);
  }
}

// The signals whose default is to end the process without a core dump, and
// which a user, a terminal or a service manager sends to end it: each stops
// the accepting, lets the open connections finish their requests (see
// server/drain.h), and what has been accepted for storing is stored before
// the process ends by that signal. SIGHUP is what a closed terminal sends.
// SIGQUIT keeps its immediate end with a core dump.
// SIGINT and SIGTERM are always taken. The others are left ignored when the
// server was started with them ignored (`nohup vorn --server` ignores
// SIGHUP), as they were before the server took them.
void takeStoppingSignals(net::signal_set& signals) {
  signals.add(SIGINT);
  signals.add(SIGTERM);
  for (int signal : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    signals.add(signal);
  }
}

// A stopping signal begins the stop of the event loops and closes the
// listener, so that what is still queued there stays for the next server on
// the same socket. In that order and in one handler: by the time a client is
// refused, the stop is queued on every loop, ahead of the bytes that the
// open connections send from then on; and no connection is accepted in
// between, as accepting is a handler of this thread too.
net::awaitable<void> awaitStopSignal(net::signal_set& signals, tcp::acceptor& acceptor,
                                     net::steady_timer& accept_backoff, std::vector<LoopContext>& loops,
                                     LoopConnections* connections, ServingEnd& end) {
  auto [ec, signal] = co_await signals.async_wait(kNoThrow);
  if (ec) co_return;
  end.signal = signal;
  boost::system::error_code ignored;
  postToLoops(loops, connections, &LoopConnections::beginStop);
  acceptor.close(ignored);
  accept_backoff.cancel();
}

void serveUntilStopped(ServingEnd& end);

}  // namespace

void initMessageServer() {
  // A reader that closes a FIFO in the working directory while its line is
  // being written must fail that write, not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  logLine({"Starting message server on port: ", std::to_string(kMessageServerPort)});
  logLine("Waiting for incoming messages...");

  ServingEnd end;
  try {
    serveUntilStopped(end);
  } catch (const std::exception& e) {
    // The system refused a thread, a descriptor or memory at start-up.
    logFatal(std::string("http: ") + e.what());
  }

  if (end.signal == 0) logFatal(end.fatal_text);
  std::signal(end.signal, SIG_DFL);
  std::raise(end.signal);
  // Only if the signal is blocked somewhere: end as it would have.
  ::_exit(128 + end.signal);
}

namespace {

// Serves until a signal or an accept failure, and returns once everything
// handed over for storing is stored.
void serveUntilStopped(ServingEnd& end) {
  // First: it changes the environment, which no thread may read meanwhile.
  std::optional<InheritedListener> inherited = takeInheritedListener();
  // Each event loop is run by one thread only, and every socket of a loop is
  // made, and each of its operations started and performed, there: that
  // lets Asio skip the locking of each socket's operations. Only posting to
  // a loop (a connection's descriptor, the stop) and stopping it come from
  // another thread, and those stay locked. The main thread runs the first
  // loop, with the listener.
  const unsigned loop_count = eventLoopCount();
  // Before the loops: a connection still open at the end of a stop leaves
  // its loop's list when the loop's context is destroyed.
  auto connections = std::make_unique<LoopConnections[]>(loop_count);
  std::vector<LoopContext> loops;
  for (unsigned i = 0; i < loop_count; ++i)
    loops.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
  for (auto& loop : loops) prepareEventLoop(*loop);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  for (auto& loop : loops) keep_running.push_back(net::make_work_guard(*loop));

  // The signals are taken before the port opens: from the first connection on
  // there may be messages to store before the end.
  net::signal_set signals(*loops[0]);
  takeStoppingSignals(signals);
  // The storing threads, with their descriptors in reserve, are all in place
  // before the first connection can come.
  StoringQueue storing = startStoringThreads(storingThreadsFor(loops.size()));
  tcp::acceptor acceptor = openListener(*loops[0], inherited);
  net::steady_timer accept_backoff(*loops[0]);
  net::co_spawn(*loops[0], awaitStopSignal(signals, acceptor, accept_backoff, loops, connections.get(), end),
                net::detached);
  const std::string address = listenerAddress(acceptor);
  net::co_spawn(*loops[0],
                acceptConnections(acceptor, address, accept_backoff, loops, connections.get(), end),
                net::detached);

  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < loops.size(); ++i)
      threads.emplace_back([&loop = *loops[i], &loop_connections = connections[i], &storing] {
        loop_connections.run(loop, storing);
      });
  } catch (...) {
    // The system refused a thread: those already running are stopped and
    // joined, or their destruction would abort the process before the
    // failure is told.
    stopAll(loops);
    for (auto& thread : threads) thread.join();
    throw;
  }
  connections[0].run(*loops[0], storing);
  // A thread may be in the middle of a handler; every message handed over by
  // then is stored before the end.
  for (auto& thread : threads) thread.join();
  storing.waitUntilIdle();
}

}  // namespace
