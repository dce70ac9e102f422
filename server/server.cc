// Server mode: the listener, the event loops and the threads that run them,
// the storing threads, and the end on a signal or an accept failure.

#include "server/server.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
#include "server/event_loop.h"
#include "server/listener.h"
#include "server/storing_queue.h"
#include "wire/port.h"

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
// Storing is open, one write, close per message. Two storing threads keep up
// with eight event loops; more only take cores from the connections and
// contend for the same files, and on two cores a second one costs more than
// it stores.
std::size_t storingThreadsFor(std::size_t loops) { return std::clamp<std::size_t>((loops + 1) / 2, 1, 2); }

using EventLoop = std::unique_ptr<net::io_context>;

// Why serving ended; written once by the loop-0 thread, read after all
// event-loop threads have stopped.
struct ServingEnd {
  int signal = 0;          // SIGINT or SIGTERM, or 0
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

void stopAll(std::vector<EventLoop>& loops) {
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

// Serves `socket` on `loop`, from that loop's own thread.
void startConnection(ClientSocket socket, StoringQueue& storing) {
  boost::system::error_code ignored;
  // One write per answer: pipelined answers must not wait for the ACK of
  // the one before.
  socket.set_option(tcp::no_delay(true), ignored);
  LoopExecutor loop = socket.get_executor();
  net::post(loop, [socket = std::move(socket), &storing]() mutable { serveClient(std::move(socket), storing); });
}

// Accepts connections one after another and deals them to the event loops in
// turn; each is served by a coroutine of its own on its loop.
net::awaitable<void> acceptConnections(tcp::acceptor& acceptor, std::vector<EventLoop>& loops,
                                       StoringQueue& storing, ServingEnd& end) {
  const std::string address = listenerAddress(acceptor);
  net::steady_timer backoff(acceptor.get_executor());
  std::chrono::milliseconds delay{0};
  std::size_t next = 0;
  for (;;) {
    net::io_context& loop = *loops[next];
    boost::system::error_code ec;
    std::string thrown;
    try {
      auto [accept_ec, socket] = co_await acceptBesideReserves(acceptor, loop);
      ec = accept_ec;
      if (!ec) {
        delay = 0ms;
        next = (next + 1) % loops.size();
        startConnection(std::move(socket), storing);
        continue;
      }
    } catch (const std::exception& e) {
      // The system refused memory or a descriptor for the connection: a
      // passing failure like those of accept itself.
      thrown = e.what();
    }
    if (ec == net::error::operation_aborted && end.signal != 0) co_return;  // closed on a signal
    std::string text = "accept tcp " + address + ": " + (thrown.empty() ? "accept: " + causeText(ec) : thrown);
    if (thrown.empty() && !isPassingAcceptError(ec)) {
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

// SIGINT and SIGTERM stop the accepting and the event loops; what has been
// accepted for storing is stored before the process ends by that signal.
net::awaitable<void> awaitStopSignal(net::signal_set& signals, tcp::acceptor& acceptor,
                                     std::vector<EventLoop>& loops, ServingEnd& end) {
  auto [ec, signal] = co_await signals.async_wait(kNoThrow);
  if (ec) co_return;
  end.signal = signal;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  stopAll(loops);
}

void serve(ServingEnd& end);

}  // namespace

void initMessageServer() {
  // A reader that closes a FIFO in the working directory while its line is
  // being written must fail that write, not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  logLine({"Starting message server on port: ", std::to_string(kMessageServerPort), "\n"});
  logLine("Waiting for incoming messages...\n");

  ServingEnd end;
  try {
    serve(end);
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
void serve(ServingEnd& end) {
  // First: it changes the environment, which no thread may read meanwhile.
  std::optional<InheritedListener> inherited = takeInheritedListener();
  // Each event loop is run by one thread only, and every operation on a
  // connection is started and performed there, which lets Asio skip the
  // locking of each socket's operations. Only the listener's thread adds
  // sockets to the other loops and stops them, which stays locked. The main
  // thread runs the first loop, with the listener.
  std::vector<EventLoop> loops;
  for (unsigned i = 0, count = eventLoopCount(); i < count; ++i)
    loops.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
  for (auto& loop : loops) prepareEventLoop(*loop);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
  for (auto& loop : loops) keep_running.push_back(net::make_work_guard(*loop));

  // The signals are taken before the port opens: from the first connection on
  // there may be messages to store before the end.
  net::signal_set signals(*loops[0], SIGINT, SIGTERM);
  // The storing threads, with their descriptors in reserve, are all in place
  // before the first connection can come.
  StoringQueue storing(storingThreadsFor(loops.size()));
  tcp::acceptor acceptor = openListener(*loops[0], inherited);
  net::co_spawn(*loops[0], awaitStopSignal(signals, acceptor, loops, end), net::detached);
  net::co_spawn(*loops[0], acceptConnections(acceptor, loops, storing, end), net::detached);

  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([&loop = *loops[i], &storing] { runEventLoop(loop, storing); });
  } catch (...) {
    // The system refused a thread: those already running are stopped and
    // joined, or their destruction would abort the process before the
    // failure is told.
    stopAll(loops);
    for (auto& thread : threads) thread.join();
    throw;
  }
  runEventLoop(*loops[0], storing);
  // A thread may be in the middle of a handler; every message handed over by
  // then is stored before the end.
  for (auto& thread : threads) thread.join();
  storing.waitUntilIdle();
}

}  // namespace
