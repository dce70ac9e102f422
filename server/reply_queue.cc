#include "server/reply_queue.h"

#include <exception>
#include <memory>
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

// What is left of a reply the system took in part, while it goes on.
struct ReplyRest {
  QueuedReply reply;
  std::string bytes;
};

// Sends what the system takes at once; the rest, if any, asynchronously.
void send(QueuedReply& reply) {
  boost::system::error_code ec;
  std::size_t sent = reply.socket->send(net::buffer(reply.bytes), 0, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
  if (ec || sent == reply.bytes.size()) {
    tell(reply, ec);
    return;
  }
  // The bytes queued are the sender's only until this pass is over (the
  // answer to a message is the thread's own, its Date rewritten each
  // second): the rest goes on from a copy.
  auto rest = std::make_unique<ReplyRest>(ReplyRest{reply, std::string(reply.bytes.substr(sent))});
  ReplyRest& going = *rest;
  net::async_write(*going.reply.socket, net::buffer(going.bytes),
                   [rest = std::move(rest)](const boost::system::error_code& write_ec, std::size_t) {
                     tell(rest->reply, write_ec);
                   });
}

}  // namespace

void ReplyQueue::queue(const QueuedReply& reply) {
  // The send at the end of the pass must not block the loop: what the system
  // cannot take at once goes on asynchronously.
  boost::system::error_code ec;
  if (!reply.socket->non_blocking()) reply.socket->non_blocking(true, ec);
  if (ec) {
    QueuedReply refused = reply;
    tell(refused, ec);
    return;
  }
  queued_.push_back(reply);
}

std::size_t ReplyQueue::sendQueued() {
  // What the senders queue while they are told goes to queued_, for the
  // next call.
  sending_.swap(queued_);
  // Whatever happens, no reply is sent twice.
  struct Sent {
    std::vector<QueuedReply>& replies;
    ~Sent() { replies.clear(); }
  } sent{sending_};
  for (QueuedReply& reply : sending_) send(reply);
  return sending_.size();
}
