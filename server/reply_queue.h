#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "server/client_socket.h"

// One reply on its way to a client: where it goes, its bytes, and whom to
// tell once it has gone out whole, or with the error that stopped it.
struct QueuedReply {
  ClientSocket* socket = nullptr;
  std::string_view bytes;
  void (*sent)(QueuedReply&, const boost::system::error_code&) = nullptr;
  void* sender = nullptr;  // for `sent` to find its way back
};

// The replies of one pass of an event loop, sent at its end, after the
// console lines of the pass are written (LoopPass in server/event_loop.h). A
// reply that the system takes whole at once costs one send and no
// allocation; the rest of one it takes in part is copied and goes out as an
// ordinary asynchronous write. The queue keeps its own copy of each reply,
// so a sender needs nothing of its own for it while it waits.
class ReplyQueue {
 public:
  ReplyQueue() = default;
  ~ReplyQueue() = default;  // replies still queued are never sent
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Queues `reply`, to go out whole on `reply.socket` at the next
  // sendQueued(); then `reply.sent` is called. Its bytes must stay as they
  // are until that call. A socket that cannot be made non-blocking has
  // `sent` called at once, with the error.
  void queue(const QueuedReply& reply);

  // Sends every reply queued before this call. Senders are told at once, in
  // this call; what they queue then waits for the next call. Gives how many
  // replies it sent.
  std::size_t sendQueued();

  // Whether replies wait for the next sendQueued(): queued by senders that
  // went on in the last one. The loop must then not sleep before it.
  bool pending() const { return !queued_.empty(); }

 private:
  std::vector<QueuedReply> queued_;
  std::vector<QueuedReply> sending_;  // by sendQueued; kept for its memory
};
