// The listening TCP socket of the HTTP server, on every address of the machine.
//
// One function, shared by the program and by its port helper (porthelper/), which is built
// without the C++ library: this file and its .cpp use nothing but the C library.
//
// Thread-safety: a pure system-call sequence; call from any thread.
#pragma once

#include <stdint.h>

namespace vantorel {

// Opens a TCP socket listening on `port` (0: any free port) of every address: IPv6 and IPv4 on
// one dual-stack socket, or IPv4 only where the machine has no IPv6. Local address reuse is on,
// the backlog is SOMAXCONN and the descriptor is close-on-exec. Returns the descriptor, or the
// negated errno of the step that failed (-EACCES for a port below 1024 without the privilege,
// -EADDRINUSE for a port in use).
[[nodiscard]] int openWildcardListener(uint16_t port) noexcept;

}  // namespace vantorel
