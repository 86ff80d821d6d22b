// How the stream server gets its listening socket: an injectable opener, and the plain one.
//
// The server asks an Opener for the socket of its port and adopts the descriptor it returns. The
// plain opener binds it in this process; the desktop's opener (platform/linux/desktop/PortHelper)
// adds the privileged helper for ports below 1024; tests hand in fakes.
//
// Thread-safety: open() may be called from any thread; an Opener is called on the server queue.
#pragma once

#include <cstdint>
#include <functional>
#include <system_error>

#include "core/support/FileDescriptor.h"
#include "core/support/Result.h"

namespace vantorel::ListenSocket {

// A listening TCP socket for a port (0: any free port), or the system's error (EACCES: the port
// needs a privilege this process lacks; EADDRINUSE: another program holds it).
using Opener = std::function<Result<FileDescriptor, std::error_code>(std::uint16_t port)>;

// openWildcardListener in this process: every address, dual stack where the machine has IPv6.
[[nodiscard]] Result<FileDescriptor, std::error_code> open(std::uint16_t port);

}  // namespace vantorel::ListenSocket
