#include "server/reply_queue.h"

#include <exception>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "log/console_log.h"

namespace net = boost::asio;

namespace {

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

void ReplyQueue::queue(QueuedReply& reply) {
  // The send at the end of the pass must not block the loop: what the system
  // cannot take at once goes on asynchronously.
  boost::system::error_code ec;
  if (!reply.socket->non_blocking()) reply.socket->non_blocking(true, ec);
  if (ec) {
    tell(reply, ec);
    return;
  }
  reply.next = nullptr;
  *tail_ = &reply;
  tail_ = &reply.next;
}

std::size_t ReplyQueue::sendQueued() {
  QueuedReply* reply = head_;
  head_ = nullptr;
  tail_ = &head_;
  std::size_t count = 0;
  for (; reply; ++count) {
    QueuedReply* next = reply->next;  // `reply` may be gone once its sender is told
    send(*reply);
    reply = next;
  }
  return count;
}
