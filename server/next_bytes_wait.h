#pragma once

// Included only by the server's own files: it pulls in Asio's reactor.

#include <type_traits>
#include <utility>

#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

#include "server/client_socket.h"

// A wait until bytes may have come on a client's socket: as
// async_wait(wait_read), but without a system call where the reactor has
// seen nothing come since the last wait.
//
// async_wait tells epoll again what it waits for, with one epoll_ctl for
// every wait: between two requests of a client, one call beside the job's
// read and send. Asio's reactor watches each socket edge-triggered for input
// from the first wait on, and tracks whether input has come since one of its
// waits last found the socket read out: this wait asks the reactor to use
// that. So it finishes at once when input came while nothing waited (the
// handler's read then finds the bytes, or nothing, and waits again), and is
// otherwise queued for the reactor's next edge with no call made. A wait
// that finishes counts, for the reactor, as a read that took all there was:
// the handler must read next, until the socket has nothing more.
//
// Only Boost 1.81's epoll reactor is known to work this way; with any other,
// it is async_wait.
class NextBytesWait;

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)

namespace next_bytes_wait_detail {

namespace detail = boost::asio::detail;

template <typename Handler, typename IoExecutor>
class WaitOp : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(Handler& handler, const IoExecutor& io_ex)
      : detail::reactor_op(boost::system::error_code(), &WaitOp::perform, &WaitOp::complete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Run by the reactor when the socket had an event, or at the start when it
  // may have had one; "exhausted" makes it wait for the next edge before it
  // runs another.
  static status perform(detail::reactor_op*) { return done_and_exhausted; }

  static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
    WaitOp* o = static_cast<WaitOp*>(base);
    ptr p = {detail::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler's memory goes back before it runs: it may start the next wait.
    detail::binder1<Handler, boost::system::error_code> call(o->handler_, o->ec_);
    p.h = detail::addressof(call.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(call, call.handler_);
    }
  }

 private:
  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace next_bytes_wait_detail

class NextBytesWait {
 public:
  // Finds the reactor of `socket`'s loop, once for its connection.
  explicit NextBytesWait(ClientSocket& socket)
      : reactor_(boost::asio::use_service<boost::asio::detail::reactor>(socket.get_executor().context())) {}

  // Waits on `socket` (the one given above), then calls `handler` with the
  // error that ended the wait, if any.
  template <typename Handler>
  void start(ClientSocket& socket, Handler&& handler) {
    namespace detail = boost::asio::detail;
    using Op = next_bytes_wait_detail::WaitOp<std::decay_t<Handler>, LoopExecutor>;
    auto& impl = socket.reactorView();
    std::decay_t<Handler> moved(std::forward<Handler>(handler));
    typename Op::ptr p = {detail::addressof(moved), Op::ptr::allocate(moved), 0};
    p.p = new (p.v) Op(moved, socket.get_executor());
    // Told it may look first, the reactor runs the wait at once where input
    // came since the last, and never calls epoll_ctl for a read.
    reactor_.start_op(detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
    p.v = p.p = 0;
  }

 private:
  boost::asio::detail::reactor& reactor_;
};

#else

class NextBytesWait {
 public:
  explicit NextBytesWait(ClientSocket&) {}
  template <typename Handler>
  void start(ClientSocket& socket, Handler&& handler) {
    socket.async_wait(ClientSocket::wait_read, std::forward<Handler>(handler));
  }
};

#endif
