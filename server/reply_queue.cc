#include "server/reply_queue.h"

#include <cstddef>
#include <memory>
#include <exception>
#include <new>
#include <string>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/console_log.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
using Signature = void(boost::system::error_code);

// One reply waiting for the end of its pass. It lives in the frame of the
// coroutine that waits in sendReply, and holds that coroutine's completion
// handler, whose type only the templates below know.
struct QueuedReply {
  tcp::socket* socket = nullptr;
  std::string_view bytes;
  QueuedReply* next = nullptr;
  // Completes the send after `sent` bytes went out at once: hands the
  // handler the outcome, or the rest of the bytes to an asynchronous write.
  void (*finish)(QueuedReply&, boost::system::error_code, std::size_t sent) = nullptr;
  void (*drop)(QueuedReply&) = nullptr;  // destroys the handler unrun
  alignas(std::max_align_t) unsigned char handler[64];
};

template <typename Handler>
Handler takeHandler(QueuedReply& reply) {
  Handler* held = std::launder(reinterpret_cast<Handler*>(reply.handler));
  Handler handler(std::move(*held));
  held->~Handler();
  return handler;
}

template <typename Handler>
void hold(QueuedReply& reply, Handler&& handler) {
  using H = std::decay_t<Handler>;
  static_assert(sizeof(H) <= sizeof reply.handler && alignof(H) <= alignof(std::max_align_t));
  new (reply.handler) H(std::forward<Handler>(handler));
  reply.finish = [](QueuedReply& self, boost::system::error_code ec, std::size_t sent) {
    if (ec || sent == self.bytes.size()) {
      // Resumes the waiting coroutine here; `self` is gone once it returns.
      takeHandler<H>(self)(ec);
      return;
    }
    net::async_write(*self.socket, net::buffer(self.bytes.substr(sent)),
                     [handler = takeHandler<H>(self)](boost::system::error_code write_ec, std::size_t) mutable {
                       std::move(handler)(write_ec);
                     });
  };
  reply.drop = [](QueuedReply& self) { takeHandler<H>(self); };
}

}  // namespace

// The replies queued on a thread since the last flush, in order.
struct ReplyQueue::Queue {
  QueuedReply* head = nullptr;
  QueuedReply** tail = &head;

  void push(QueuedReply& reply) {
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
}  // namespace

ReplyQueue::ReplyQueue() : queue_(new Queue) { queue = queue_.get(); }

ReplyQueue::~ReplyQueue() {
  queue = nullptr;
  for (QueuedReply* reply = queue_->takeAll(); reply;) {
    QueuedReply* next = reply->next;
    reply->drop(*reply);  // may end the frame that holds `reply`
    reply = next;
  }
}

std::size_t ReplyQueue::flush() {
  flushLogBatch();
  std::size_t count = 0;
  for (QueuedReply* reply = queue_->takeAll(); reply; ++count) {
    QueuedReply* next = reply->next;
    boost::system::error_code ec;
    std::size_t sent = reply->socket->send(net::buffer(reply->bytes), 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    try {
      reply->finish(*reply, ec, sent);
    } catch (const std::exception& e) {
      // What escapes the connection that went on ends that connection; the
      // replies behind it are still sent.
      logError(std::string("http: connection ended: ") + e.what());
    }
    reply = next;
  }
  return count;
}

net::awaitable<bool> sendReply(tcp::socket& socket, std::string_view bytes) {
  if (!queue) {
    auto [ec, written] = co_await net::async_write(socket, net::buffer(bytes.data(), bytes.size()), kNoThrow);
    co_return !ec;
  }
  // The send at the end of the pass must not block the loop: what the system
  // cannot take at once goes on asynchronously.
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return false;
  QueuedReply reply;
  reply.socket = &socket;
  reply.bytes = bytes;
  auto [sent_ec] = co_await net::async_initiate<const decltype(kNoThrow), Signature>(
      [&reply](auto handler) {
        hold(reply, std::move(handler));
        queue->push(reply);
      },
      kNoThrow);
  co_return !sent_ec;
}
