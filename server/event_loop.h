#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <chrono>
#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "server/reply_queue.h"
#include "server/storing_queue.h"

// A piece of work that has had its share of a pass and goes on in the next:
// a connection with more waiting than one pass gives it. Its owner keeps it
// until `resume` is called.
struct DeferredTurn {
  void (*resume)(DeferredTurn&) = nullptr;
  void* owner = nullptr;         // for `resume` to find its way back
  DeferredTurn* next = nullptr;  // the loop's own
};

// Has `turn` resumed at the start of the next pass of this thread's event
// loop, once the replies of this pass have gone out; where no loop runs its
// passes on this thread, as soon as `loop` runs its handlers.
void resumeNextPass(DeferredTurn& turn, boost::asio::io_context& loop);

// The passes of one event loop, on the thread that runs it: a pass runs the
// handlers that are ready (waiting for one only when nothing is), then hands
// the messages they took to `storing` at one turn of its lock, writes the
// console lines they logged in one write, and then sends the replies they
// queued. So a line waits at most for the handlers of its pass, never while
// the loop sleeps, and no reply goes out before the lines logged ahead of
// it. A handler that throws costs what it was serving, never the loop: the
// other connections of the loop go on.
class EventLoop {
 public:
  EventLoop(boost::asio::io_context& loop, StoringQueue& storing);
  ~EventLoop();  // hands over the messages of the last pass
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs one pass, waiting at most `wait` for a first handler when nothing
  // is ready. Gives how many handlers, turns and replies it ran.
  std::size_t runPass(std::chrono::steady_clock::duration wait = std::chrono::steady_clock::duration::max());

  // How many handlers and turns have thrown so far.
  std::size_t failures() const { return failures_; }

 private:
  boost::asio::io_context& loop_;
  StoringQueue& storing_;
  StoringQueue::Gathering messages_;
  ReplyQueue replies_;
  DeferredTurn* turns_ = nullptr;  // for the next pass, in order
  DeferredTurn** turns_tail_ = &turns_;
  std::size_t failures_ = 0;
  friend void resumeNextPass(DeferredTurn&, boost::asio::io_context&);
};

// Runs `loop` on this thread, one pass after another, until it is stopped.
void runEventLoop(boost::asio::io_context& loop, StoringQueue& storing);
