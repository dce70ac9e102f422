#include "server/event_loop.h"

#include <exception>
#include <string>

#include <boost/asio/post.hpp>

#include "log/console_log.h"
#include "server/request_buffers.h"

namespace {

// Handlers run between two flushes of the console lines of a thread: enough
// to gather many lines into one write, few enough to keep each line prompt.
constexpr int kHandlersPerPass = 256;

// The event loop whose passes run on this thread, or null.
thread_local EventLoop* current = nullptr;

// Runs `work`; what it throws is logged and counted in `failures`.
template <typename Work>
std::size_t guarded(Work work, std::size_t& failures) {
  try {
    return work();
  } catch (const std::exception& e) {
    logError(std::string("http: ") + e.what());
  } catch (...) {
    logError("http: a handler failed");
  }
  ++failures;
  return 1;
}

}  // namespace

void resumeNextPass(DeferredTurn& turn, boost::asio::io_context& loop) {
  if (!current) {
    boost::asio::post(loop, [&turn] { turn.resume(turn); });
    return;
  }
  turn.next = nullptr;
  *current->turns_tail_ = &turn;
  current->turns_tail_ = &turn.next;
}

EventLoop::EventLoop(boost::asio::io_context& loop, StoringQueue& storing) : loop_(loop), storing_(storing) {
  current = this;
}

EventLoop::~EventLoop() {
  current = nullptr;
  // Messages of requests that went on in the last flush are kept too.
  storing_.handOverGathered();
}

std::size_t EventLoop::runPass(std::chrono::steady_clock::duration wait) {
  std::size_t ran = 0;
  // The turns deferred by the last pass come first; what they defer again
  // waits for the next.
  DeferredTurn* turn = turns_;
  turns_ = nullptr;
  turns_tail_ = &turns_;
  while (turn) {
    DeferredTurn* next = turn->next;  // `turn` may be gone once it has run
    ran += guarded(
        [turn] {
          turn->resume(*turn);
          return std::size_t{1};
        },
        failures_);
    turn = next;
  }
  ran += guarded([&] {
    std::size_t count = 0;
    // A reply queued in the last flush goes out at the end of this pass,
    // which must not wait for an event; nor must the turns that just ran.
    if (ran > 0 || replies_.pending() || wait == std::chrono::steady_clock::duration::zero())
      count += loop_.poll_one();
    else if (wait == std::chrono::steady_clock::duration::max())
      count += loop_.run_one();
    else
      count += loop_.run_one_for(wait);
    for (int i = 0; i < kHandlersPerPass && loop_.poll_one() > 0; ++i) ++count;
    return count;
  }, failures_);
  storing_.handOverGathered();
  ran += replies_.flush();
  returnFreedMemory();
  return ran;
}

void runEventLoop(boost::asio::io_context& loop, StoringQueue& storing) {
  EventLoop passes(loop, storing);
  while (!loop.stopped()) passes.runPass();
}
