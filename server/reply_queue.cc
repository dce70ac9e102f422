#include "server/reply_queue.h"

#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace net = boost::asio;

// The replies queued on a thread since the last flush, in order.
struct ReplyQueue::Queue {
  QueuedReply* head = nullptr;
  QueuedReply** tail = &head;

  void push(QueuedReply& reply) {
    reply.next = nullptr;
    *tail = &reply;
    tail = &reply.next;
  }
  QueuedReply* takeAll() {
    QueuedReply* all = head;
    head = nullptr;
    tail = &head;
    return all;
  }
};

namespace {

// The queue of this thread's ReplyQueue, or null where there is none.
thread_local ReplyQueue::Queue* queue = nullptr;

void tell(QueuedReply& reply, const boost::system::error_code& ec) {
  try {
    reply.sent(reply, ec);
  } catch (const std::exception& e) {
    // What escapes the sender ends its connection; the replies behind it
    // are still sent.
    logError(std::string("http: connection ended: ") + e.what());
  }
}

// Sends what the system takes at once; the rest, if any, asynchronously.
void send(QueuedReply& reply) {
  boost::system::error_code ec;
  std::size_t sent = reply.socket->send(net::buffer(reply.bytes), 0, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  if (ec || sent == reply.bytes.size()) {
    tell(reply, ec);
    return;
  }
  net::async_write(*reply.socket, net::buffer(reply.bytes.substr(sent)),
                   [&reply](const boost::system::error_code& write_ec, std::size_t) { tell(reply, write_ec); });
}

}  // namespace

ReplyQueue::ReplyQueue() : queue_(new Queue) { queue = queue_.get(); }

ReplyQueue::~ReplyQueue() { queue = nullptr; }

std::size_t ReplyQueue::flush() {
  flushLogBatch();
  std::size_t count = 0;
  for (QueuedReply* reply = queue_->takeAll(); reply; ++count) {
    QueuedReply* next = reply->next;  // `reply` may be gone once its sender is told
    send(*reply);
    reply = next;
  }
  return count;
}

bool ReplyQueue::pending() const { return queue_->head != nullptr; }

void sendReply(QueuedReply& reply) {
  // The send at the end of the pass must not block the loop: what the system
  // cannot take at once goes on asynchronously.
  boost::system::error_code ec;
  if (!reply.socket->non_blocking()) reply.socket->non_blocking(true, ec);
  if (ec) {
    tell(reply, ec);
    return;
  }
  if (queue)
    queue->push(reply);
  else  // not from inside the sender's own call
    net::post(reply.socket->get_executor(), [&reply] { send(reply); });
}
