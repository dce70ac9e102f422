#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "log/console_log.h"
#include "server/reply_queue.h"
#include "server/storing_queue.h"
#include "wire/message.h"

// A piece of work that has had its share of a pass and goes on in the next:
// a connection with more waiting than one pass gives it. Its owner keeps it
// until `resume` is called.
struct DeferredTurn {
  void (*resume)(DeferredTurn&) = nullptr;
  void* owner = nullptr;         // for `resume` to find its way back
  DeferredTurn* next = nullptr;  // the pass's own
};

// What the handlers of one pass of an event loop leave for its end, handed
// to the connections of the loop: a handler stores, logs and replies through
// it, and none of that happens when the handler asks. At the end of the
// pass the messages are handed to the storing queue at one turn of its lock,
// then the console lines are written in one write, then the replies are
// sent. So a line waits at most for the handlers of its pass, never while
// the loop sleeps, and no reply goes out before the lines logged ahead of
// it. Lives on the loop's thread, as long as the loop, and serves one pass
// after another.
class LoopPass {
 public:
  explicit LoopPass(StoringQueue& storing) : gathered_(storing) {}
  ~LoopPass();  // hands over the messages gathered, writes the lines
  LoopPass(const LoopPass&) = delete;
  LoopPass& operator=(const LoopPass&) = delete;

  // Hands `message` to the storing queue at the end of the pass, after those
  // gathered before it.
  void gatherForStoring(MessageEvent message) { gathered_.gather(std::move(message)); }
  // An empty string for a message's text, most often with the buffer of one
  // stored already (see StoringQueue::Gathering::spareText).
  std::string spareText() { return gathered_.spareText(); }
  // Writes the console line of `parts` (as logLine would) at the end of the
  // pass. A logLine on this thread meanwhile joins the same lines, in order.
  void logAtEndOfPass(std::initializer_list<std::string_view> parts) { lines_.addLine(parts); }
  // Sends `reply` at the end of the pass, after the lines (see ReplyQueue).
  void sendAtEndOfPass(const QueuedReply& reply) { replies_.queue(reply); }
  // Has `turn` resumed at the start of the next pass, once this one has
  // ended.
  void resumeInNextPass(DeferredTurn& turn);

  // The end of the pass: hands over the messages, writes the lines, sends
  // the replies. Gives how many replies it sent. The event loop calls it.
  std::size_t end();

 private:
  friend class EventLoop;
  // The turns deferred so far, in order.
  DeferredTurn* takeDeferredTurns();
  // Whether replies wait for the next end, queued by senders that went on in
  // the last one.
  bool repliesPending() const { return replies_.pending(); }

  StoringQueue::Gathering gathered_;
  LogBatch lines_;
  ReplyQueue replies_;
  DeferredTurn* turns_ = nullptr;  // for the next pass, in order
  DeferredTurn** turns_tail_ = &turns_;
  // The loop stores its messages itself when it runs dry (see EventLoop):
  // the threads their hand-over takes to wake are woken only if it does not.
  bool stores_here_ = false;
};

// How much of what is ready one pass runs.
enum class PassReach {
  // Handlers until none is ready, up to a bound: the lines and replies of
  // many clients go out together.
  kAllReady,
  // The first handler only. For a loop that holds one connection at most,
  // looking for the handlers of others would cost a system call on every
  // request and find none; what is ready meanwhile runs in the next pass.
  kFirstOnly,
};

// How long a loop that has run dry goes on looking for its next handler
// before it sleeps. Where a CPU is slow to wake, as a virtual one often is,
// sleeping and being woken cost a loop more than a short look, and the
// client waits for both: a loop whose handlers come close together finds
// the next one without sleeping. The window follows the gaps seen, as an
// idle CPU's polling does: a gap longer than the window but within
// kMaxWindow doubles it, from kFirstWindow; a gap longer than kMaxWindow
// halves it, down to nothing below kFirstWindow. So a loop whose handlers
// come far apart sleeps at once, and a look costs at most kMaxWindow of CPU
// time. A look that loses its CPU to another thread ends, and the window
// is nothing from there: the CPU is wanted, and a loop that sleeps gives it
// up at once.
class IdleLook {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr Duration kFirstWindow = std::chrono::microseconds(25);
  static constexpr Duration kMaxWindow = std::chrono::microseconds(100);
  // A turn of the look that took this long lost its CPU meanwhile: far
  // longer than a turn takes on a CPU of its own, far shorter than what
  // another thread gets once it has the CPU.
  static constexpr Duration kLostCpu = std::chrono::microseconds(50);

  Duration window() const { return window_; }
  // Runs the first handler that becomes ready within the window from `dry`,
  // the moment the loop ran dry. Gives how many handlers it ran: 0 or 1.
  std::size_t look(boost::asio::io_context& loop, std::chrono::steady_clock::time_point dry);
  // The next handler came `gap` after the loop ran dry: the window follows.
  void sawGap(Duration gap);

 private:
  Duration window_{};
};

// The passes of one event loop, on the thread that runs it: a pass runs the
// handlers that are ready (waiting for one only when nothing is), then ends
// (LoopPass::end). A loop that has nothing ready first stores what waits to
// be stored, as long as nothing of its own becomes ready, into the files
// that take it without waiting (StoringQueue::Gathering::storeHere); what
// it leaves has storing threads woken before the loop waits. Then it looks
// for its next handler a little before it sleeps (IdleLook): a client's
// next request comes one round trip after its reply. So where the loops
// keep up, they store their own messages between passes, and no storing
// thread wakes to take the CPU of a loop that looks, or to make the loop
// wait for it with all its connections. A loop of a process that may run
// on one CPU only does neither: whatever runs beside it needs that CPU.
// A handler that throws costs what it was serving, never the loop: the
// other connections of the loop go on.
class EventLoop {
 public:
  EventLoop(boost::asio::io_context& loop, StoringQueue& storing);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // What the connections of this loop hand their deferred work to.
  LoopPass& pass() { return pass_; }

  // Runs one pass, waiting at most `wait` for a first handler when nothing
  // is ready. Gives how many handlers, turns and replies it ran.
  std::size_t runPass(std::chrono::steady_clock::duration wait = std::chrono::steady_clock::duration::max(),
                      PassReach reach = PassReach::kAllReady);

  // How many handlers and turns have thrown so far.
  std::size_t failures() const { return failures_; }

  // Messages a loop that runs dry stores at a time, between looks at its
  // own connections.
  static constexpr std::size_t kStoredAtATime = 64;

 private:
  // Before the loop waits: stores what it can (see above) until one of its
  // handlers is ready, and gives how many of them it ran.
  std::size_t storeBeforeWaiting();

  boost::asio::io_context& loop_;
  LoopPass pass_;  // the last pass's messages are handed over when it ends
  IdleLook look_;
  std::size_t failures_ = 0;
};
