#pragma once

// Included only by the server's own files: it pulls in Asio.

#include "server/client_socket.h"

class LoopPass;

// Serves one accepted client on its socket's event loop, one request after
// another in the order they arrive, until it closes, a request or an answer
// asks for the close, or a request cannot be read. Messages, console lines
// and answers go to `pass`, the pass of that loop, which carries them out at
// its end. Failures end the connection only. Must be called on that loop's
// thread.
//
// Between requests the connection holds its socket and a few hundred bytes
// of its own; the buffers of a request come from its loop's pool while the
// request is read and answered.
void serveClient(ClientSocket socket, LoopPass& pass);
