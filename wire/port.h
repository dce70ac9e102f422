#pragma once

// The TCP port of the message server: where the server listens and where the
// sender posts. Every text that names the port is built from it.
inline constexpr unsigned short kMessageServerPort = 6969;
