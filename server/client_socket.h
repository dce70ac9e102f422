#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

// The server's sockets and timers are bound to the io_context of their event
// loop, not to a type-erased executor: each handler is smaller and runs
// without the executor's indirections.
using LoopExecutor = boost::asio::io_context::executor_type;
using ClientSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
