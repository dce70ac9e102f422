#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

// The server's sockets and timers are bound to the io_context of their event
// loop, not to a type-erased executor: each handler is smaller and runs
// without the executor's indirections.
using LoopExecutor = boost::asio::io_context::executor_type;

// A client's connection. It is Asio's socket, with one wait of its own for
// the reactor (server/next_bytes_wait.h) that needs to reach the socket's
// reactor state.
class ClientSocket : public boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor> {
 public:
  using basic_stream_socket::basic_stream_socket;

  // Asio's own view of the socket, for that wait only.
  auto& reactorView() { return impl_.get_implementation(); }
};
