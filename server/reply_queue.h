#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "log/console_log.h"
#include "server/client_socket.h"

// One reply on its way to a client. Its sender keeps it, with the bytes,
// until `sent` is called: once when the reply has gone out whole, or with the
// error that stopped it.
struct QueuedReply {
  ClientSocket* socket = nullptr;
  std::string_view bytes;
  void (*sent)(QueuedReply&, const boost::system::error_code&) = nullptr;
  void* sender = nullptr;       // for `sent` to find its way back
  QueuedReply* next = nullptr;  // the queue's own
};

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
  ~ReplyQueue();  // replies still queued are never sent
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Writes the console lines gathered so far, then sends every reply queued
  // before this call. Senders are told at once, in this call; what they
  // queue then waits for the next flush. Gives how many replies it sent.
  std::size_t flush();

  // Whether replies wait for the next flush: queued by senders that went on
  // in the last one. The loop must then not sleep before its next flush.
  bool pending() const;

  struct Queue;  // the thread's queued replies

 private:
  LogBatch log_batch_;
  std::unique_ptr<Queue> queue_;
};

// Sends `reply.bytes` whole on `reply.socket`, once the console lines this
// thread has gathered are written: at the next ReplyQueue::flush(), or at
// once where no ReplyQueue lives on this thread. Then calls `reply.sent`.
void sendReply(QueuedReply& reply);
