#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "log/console_log.h"

// An event loop gathers the console lines of a pass and writes them together
// at its end (LogBatch). A reply must not reach its client before the lines
// logged ahead of it, so the replies of a pass wait too: while a ReplyQueue
// lives on a thread, sendReply queues there, and the loop's flush() writes
// the gathered lines first, then sends the queued replies. A reply that the
// system takes whole at once costs one send and no allocation; the rest of
// one it takes in part goes out as an ordinary asynchronous write.
class ReplyQueue {
 public:
  ReplyQueue();   // also gathers this thread's console lines (a LogBatch)
  ~ReplyQueue();  // replies still queued are dropped with their connections
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Writes the console lines gathered so far, then sends every reply queued
  // before this call. A connection whose reply is sent goes on at once, in
  // this call; what it queues then waits for the next flush. Gives how many
  // replies it sent.
  std::size_t flush();

  struct Queue;  // the thread's queued replies

 private:
  LogBatch log_batch_;
  std::unique_ptr<Queue> queue_;
};

// Sends `bytes` whole on `socket`, once the console lines this thread has
// gathered are written: at the next ReplyQueue::flush(), or at once where no
// ReplyQueue lives on this thread. `bytes` must stay valid until it returns.
// Gives whether everything went out.
boost::asio::awaitable<bool> sendReply(boost::asio::ip::tcp::socket& socket, std::string_view bytes);
