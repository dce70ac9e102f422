#pragma once

// Included only by the server's own files: it pulls in Asio.
//
// The stop of an event loop on a stopping signal. The listener is closed
// at once (connections still queued there stay for the next server on the
// same socket); then each connection of the loop finishes the request it is
// reading or answering, its answer saying that the connection closes, and
// one that waits between requests is closed now. The loop ends when no
// connection is left, or at a bound.

#include <chrono>

#include <boost/asio/io_context.hpp>

class EventLoop;
class LoopPass;
class StoringQueue;

// Where the event loop that runs on this thread stands in its stop.
enum class LoopStop {
  kServing,     // no stop has begun (also where no loop runs its passes here)
  kStopping,    // connections finish what they are doing, then close
  kGraceOver,   // and one that has sent nothing yet is closed too
};
LoopStop loopStop();

// How long a connection that has sent no byte of its first request is waited
// for once the stop has begun. A client sends its request right after the
// connection is set up, so those bytes are in flight when the stop comes;
// the time covers one lost segment sent again (at least 200 ms on Linux)
// on a path of a few hundred milliseconds.
inline constexpr std::chrono::milliseconds kFirstRequestGrace{1000};

// The longest a stop waits for the connections. Messages are short texts,
// and even a body of a megabyte comes over a slow link (2 Mbit/s) in about
// 4 s; bodies have no size limit, so a larger upload, or a client that
// sends slower or without end, is cut here. A restart stays far below the
// 90 s a service manager waits before it kills, and the connections queued
// meanwhile for the next server wait at most that long.
inline constexpr std::chrono::milliseconds kStopBound{5000};

// A connection's place in the list of its event loop's open connections:
// two pointers and nothing else, since an idle connection is meant to cost
// only a few hundred bytes. A connection is made and ends on its loop's
// thread; the list is touched from that thread only, or once the loop's
// thread has ended.
class OpenConnection {
 public:
  // Enters the list of the loop that runs its passes on this thread; where
  // none does (tests, fuzzing), it stays on its own.
  OpenConnection();
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  friend class LoopConnections;
  struct Head {};
  explicit OpenConnection(Head);
  void leave();
  OpenConnection* prev_;
  OpenConnection* next_;
};

// Closes `connection` if it waits between requests, or has waited out the
// grace of a first request (server/connection.cc).
void closeIfIdle(OpenConnection& connection);

// The open connections of one event loop. It must outlive the loop's
// io_context: connections still open at the bound end with that context.
class LoopConnections {
 public:
  LoopConnections() : open_(OpenConnection::Head{}) {}
  ~LoopConnections();
  LoopConnections(const LoopConnections&) = delete;
  LoopConnections& operator=(const LoopConnections&) = delete;

  // Runs `loop` on this thread, one pass after another (see EventLoop),
  // until it is stopped, or, once its stop has begun, until no connection
  // is left and none is on its way (see `noMoreConnections`), or
  // kStopBound has passed.
  void run(boost::asio::io_context& loop, StoringQueue& storing);

  // The pass of the loop, for a connection that begins on it: the
  // descriptor of an accepted connection is posted to the loop from the
  // accepting thread, which has no pass of that loop in hand. Only while
  // `run` runs, which is whenever one of the loop's handlers runs.
  LoopPass& loopPass();

  // Makes these the connections of the loop whose passes run on this thread,
  // as `run` does, for a caller that runs the passes itself (the request
  // fuzz target); until `run` ends or these are destroyed.
  void makeCurrent();

  // Begins the stop. On the loop's thread: post it there.
  void beginStop();

  // Tells that no connection is on its way to the loop any more: the
  // accepting has ended, and this is posted after the last connection it
  // handed to the loop. On the loop's thread, after `beginStop`.
  void noMoreConnections() { all_arrived_ = true; }

 private:
  bool empty() const { return open_.next_ == &open_; }
  bool holdsAtMostOne() const { return open_.next_->next_ == &open_; }
  void closeIdle();

  OpenConnection open_;  // the head of the list, not a connection
  EventLoop* passes_ = nullptr;  // while `run` runs
  LoopStop stop_ = LoopStop::kServing;
  bool all_arrived_ = false;
  std::chrono::steady_clock::time_point grace_end_;
  std::chrono::steady_clock::time_point bound_end_;
  friend class OpenConnection;
  friend LoopStop loopStop();
};
