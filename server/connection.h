#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

class StoringQueue;

// Serves one client, one request after another in the order they arrive,
// until it closes, a request or an answer asks for the close, or a request
// cannot be read. Messages go to `storing`. Failures end the connection only.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, StoringQueue& storing);
