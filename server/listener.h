#pragma once

// Included only by the server's own files: it pulls in Asio.
//
// The server's listening socket: one that the service manager hands over
// (socket activation: LISTEN_PID, LISTEN_FDS and descriptor 3), or else one
// of its own on TCP port kMessageServerPort of every local address.

#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "server/client_socket.h"
#include "wire/port.h"

// ":6969", as listener errors name the address.
inline const std::string kListenAddress = ":" + std::to_string(kMessageServerPort);

// The first descriptor that a service manager passes.
inline constexpr int kFirstInheritedDescriptor = 3;

// A listening TCP socket handed over by the service manager.
struct InheritedListener {
  int fd = kFirstInheritedDescriptor;
  bool ipv6 = false;
};

// Takes the listener that the service manager handed over, when LISTEN_PID
// names this process; gives nothing when it is unset or names another one.
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the environment
// in every case, so no child inherits them. When they are meant for this
// process but are not exactly one listening TCP socket on descriptor 3, the
// fatal line says why. Changes the environment: call it before any thread
// is started.
std::optional<InheritedListener> takeInheritedListener();

// The listener to serve on: the inherited one, else a new dual-stack
// listener on ":6969". Any failure is the fatal line.
boost::asio::ip::tcp::acceptor openListener(boost::asio::io_context& loop,
                                            const std::optional<InheritedListener>& inherited);

// Accepts the next connection on `acceptor` for `loop`: the error, or the
// socket. The accept takes a descriptor only while no storing thread has
// freed its descriptor in reserve (see reserveTurn in
// server/message_log.h); a server short of descriptors would take that one
// at its next try, and the message the storing thread gave it up for would
// be lost. Ends with operation_aborted once the acceptor is closed.
boost::asio::awaitable<std::tuple<boost::system::error_code, ClientSocket>> acceptBesideReserves(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::io_context& loop);

// The system's words for an error, starting in lower case like the rest of the
// line they end.
std::string causeText(const boost::system::error_code& ec);
