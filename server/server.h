#pragma once

// Server mode: serves HTTP/1.1 on TCP port kMessageServerPort (wire/port.h)
// of every local address, or on the listening socket that the service
// manager hands over (server/listener.h), and stores each message posted to
// /msg. Never
// returns: the process ends with a fatal log line when the listener fails,
// or by SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2 or SIGALRM once the
// messages already accepted are stored.
[[noreturn]] void initMessageServer();
