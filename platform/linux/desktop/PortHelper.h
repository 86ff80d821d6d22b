// The privileged port helper, vantorel-bind-port, seen from the program.
//
// The program holds no capability. When its own bind of a port below 1024 is refused (EACCES),
// it runs the helper (the one installed file with cap_net_bind_service) with a socket pair,
// receives the listening socket's descriptor over it (SCM_RIGHTS) and adopts it. The helper is
// <prefix>/lib/vantorel/vantorel-bind-port for a binary at <prefix>/bin/vantorel, or the file
// next to the binary (the build tree).
//
// Thread-safety: free functions; bind() blocks until the helper has answered and exited (it
// binds one socket and ends at once), so call it where a short wait is fine (the server queue at
// start-up).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/http/ListenSocket.h"
#include "core/support/FileDescriptor.h"
#include "core/support/Result.h"

namespace vantorel::PortHelper {

// The helper's file name.
inline constexpr const char* kName = "vantorel-bind-port";

// The helper for a binary at `executable`: <prefix>/lib/vantorel/vantorel-bind-port when that
// file exists, else the file of that name beside `executable`, else none.
[[nodiscard]] std::optional<std::filesystem::path> locate(const std::filesystem::path& executable);

// The helper of the running binary (/proc/self/exe), found once.
[[nodiscard]] const std::optional<std::filesystem::path>& installed();

// Runs `helper` for `port` with an empty environment and returns the listening socket it sent,
// or the error: the helper's own (EACCES when it lacks the capability, EADDRINUSE), ENOENT or
// EACCES when it cannot be run, EPROTO when it answered nothing usable (refused, died), ETIMEDOUT
// after 5 seconds without an answer (it is killed).
[[nodiscard]] Result<FileDescriptor, std::error_code> bind(const std::filesystem::path& helper,
                                                           std::uint16_t port);

// The opener the program uses: ListenSocket::open, and for a port below 1024 whose bind is
// refused with EACCES, bind() through `helper`. The helper's socket, or its EADDRINUSE, is the
// answer; without a helper, or when it fails otherwise (no capability, refused), the EACCES
// stands. Logs (category "server") the helper's use and its failure.
[[nodiscard]] ListenSocket::Opener opener(std::optional<std::filesystem::path> helper);

}  // namespace vantorel::PortHelper
