#pragma once

// Included only by the server's own files: it pulls in Asio.

#include <boost/asio/io_context.hpp>

class StoringQueue;

// Runs `loop` on this thread until it is stopped, one pass after another: a
// pass runs the handlers that are ready (waiting for one only when nothing
// is), then hands the messages they took to `storing` at one turn of its
// lock, writes the console lines they logged in one write, and then sends
// the replies they queued. So a line waits at most for the handlers of its
// pass, never while the loop sleeps, and no reply goes out before the lines
// logged ahead of it. A handler that throws costs what it was serving, never
// the loop: the other connections of the loop go on.
void runEventLoop(boost::asio::io_context& loop, StoringQueue& storing);
