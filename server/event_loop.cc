#include "server/event_loop.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>

#include "server/request_buffers.h"

namespace {

// Handlers run between two flushes of the console lines of a thread: enough
// to gather many lines into one write, few enough to keep each line prompt.
constexpr int kHandlersPerPass = 256;

// A loop that has waited this long for its next handler has gone quiet: the
// request buffers it kept for a burst are let go. Shorter than any pause
// between the passes of a busy loop by far.
constexpr auto kQuietAfter = std::chrono::milliseconds(100);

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

// Whether a loop that runs dry may look before it sleeps: not in a process
// that may run on one CPU only, where whatever runs beside the loop (a
// storing thread, or the client itself) needs that CPU.
bool mayLook() {
  static const bool may = [] {
    cpu_set_t set;
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return may;
}

}  // namespace

std::size_t IdleLook::look(boost::asio::io_context& loop, std::chrono::steady_clock::time_point dry) {
  if (window_ == Duration::zero()) return 0;
  const auto end = dry + window_;
  for (auto turn = std::chrono::steady_clock::now();;) {
    if (std::size_t ran = loop.poll_one()) return ran;
    const auto now = std::chrono::steady_clock::now();
    if (now - turn > kLostCpu) {
      window_ = Duration::zero();
      return 0;
    }
    if (now >= end) return 0;
    turn = now;
  }
}

void IdleLook::sawGap(Duration gap) {
  if (gap <= window_) return;
  if (gap <= kMaxWindow) {
    window_ = window_ == Duration::zero() ? kFirstWindow : std::min(2 * window_, kMaxWindow);
  } else {
    window_ /= 2;
    if (window_ < kFirstWindow) window_ = Duration::zero();
  }
}

LoopPass::~LoopPass() {
  // Messages of requests that went on in the last end are kept too.
  gathered_.handOver();
}

void LoopPass::resumeInNextPass(DeferredTurn& turn) {
  turn.next = nullptr;
  *turns_tail_ = &turn;
  turns_tail_ = &turn.next;
}

DeferredTurn* LoopPass::takeDeferredTurns() {
  DeferredTurn* turns = turns_;
  turns_ = nullptr;
  turns_tail_ = &turns_;
  return turns;
}

std::size_t LoopPass::end() {
  // The threads the last pass took to wake, for messages that no dry
  // moment came to store here, are woken now; so are threads for what the
  // last dry moment left in a ring and nobody has stored since.
  if (stores_here_) {
    gathered_.wakeStoring();
    gathered_.wakeForWhatItLeftUnstored();
  }
  gathered_.handOverUnwoken();
  // The storing threads are woken last, off the replies' way: their
  // messages are handed over already, before the lines and the replies.
  // Storing never waits for the console, though: when the lines cannot go
  // out at once, the threads are woken before this one waits for it.
  // A loop that stores here wakes them only if it does not store them
  // first (EventLoop::storeBeforeWaiting).
  struct WakeAtEnd {
    StoringQueue::Gathering& gathered;
    bool stores_here;
    ~WakeAtEnd() {
      if (!stores_here) gathered.wakeStoring();
    }
  } wake{gathered_, stores_here_};
  if (!lines_.flushWithoutWaiting()) {
    gathered_.wakeStoring();
    lines_.flush();
  }
  return replies_.sendQueued();
}

EventLoop::EventLoop(boost::asio::io_context& loop, StoringQueue& storing) : loop_(loop), pass_(storing) {
  pass_.stores_here_ = mayLook();
}

std::size_t EventLoop::storeBeforeWaiting() {
  if (!pass_.stores_here_) return 0;
  // A handler that is ready goes first: storing is for when none is.
  for (;;) {
    if (std::size_t ran = loop_.poll_one()) {
      pass_.gathered_.wakeOnlyIfStillNeeded();
      return ran;  // what it left in a ring is seen to at the end of the pass
    }
    if (pass_.gathered_.storeHere(kStoredAtATime) == 0) break;
    // The lines of what failed to be stored go out now if the console
    // takes them at once, and are a storing thread's to write otherwise: a
    // loop waits for the console for its own lines only.
    if (!pass_.lines_.flushWithoutWaiting()) pass_.gathered_.writeLinesLater(pass_.lines_.takeLines());
  }
  pass_.gathered_.wakeOnlyIfStillNeeded();
  return 0;
}

std::size_t EventLoop::runPass(std::chrono::steady_clock::duration wait, PassReach reach) {
  std::size_t ran = 0;
  // The turns deferred by the last pass come first; what they defer again
  // waits for the next.
  DeferredTurn* turn = pass_.takeDeferredTurns();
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
  bool quiet = false;
  ran += guarded([&] {
    std::size_t count = 0;
    // A reply queued in the last end goes out at the end of this pass,
    // which must not wait for an event; nor must the turns that just ran.
    if (ran > 0 || pass_.repliesPending() || wait == std::chrono::steady_clock::duration::zero()) {
      count += loop_.poll_one();
    } else if ((count += storeBeforeWaiting()) > 0) {
      // A handler became ready while the loop stored.
    } else if (wait != std::chrono::steady_clock::duration::max()) {
      count += loop_.run_one_for(wait);
    } else {
      // Run dry: the loop looks for its next handler first.
      const bool looks = mayLook();
      const auto dry = looks ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      if (!looks || (count += look_.look(loop_, dry)) == 0) {
        if (!bufferPool().holdsMoreThanQuiet()) {
          count += loop_.run_one();
        } else if ((count += loop_.run_one_for(kQuietAfter)) == 0) {
          quiet = true;  // the next pass waits as long as it takes
        }
        if (looks) look_.sawGap(std::chrono::steady_clock::now() - dry);
        if (quiet) return count;
      }
    }
    if (reach == PassReach::kAllReady)
      for (int i = 0; i < kHandlersPerPass && loop_.poll_one() > 0; ++i) ++count;
    return count;
  }, failures_);
  ran += pass_.end();
  if (quiet) {
    bufferPool().trimToQuiet();
    pass_.gathered_.dropSpareTexts();
  }
  returnFreedMemory(quiet);
  return ran;
}
