/*
 * Hands out a listening socket for a port, turning to a helper process when the program's own bind
 * is refused. The callable from opener() tries ListenSocket::open first and goes on to bind()
 * after a refusal. bind() makes a socket pair, spawns the helper on one end, drops that end here,
 * reads one message from the other and then reaps the child. The order matters, because the read
 * can notice a dead helper only once this process has let go of the helper's end.
 */
#include "platform/linux/desktop/PortHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/support/Logger.h"

namespace vantorel::PortHelper {

namespace fs = std::filesystem;

namespace {

// The descriptor the helper answers on.
constexpr int kReplySocket = 3;
constexpr int kAnswerTimeoutMilliseconds = 5000;

std::error_code systemError(int value) { return {value, std::system_category()}; }

// Starts `helper` for `port` with `replyEnd` as its descriptor 3 and no environment.
Result<pid_t, std::error_code> spawn(const fs::path& helper, std::uint16_t port, int replyEnd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, replyEnd, kReplySocket);
  const std::string program = helper.string();
  // The text must be a named variable: argv points into its buffer until posix_spawn returns. Port
  // 80 is passed as "80".
  std::string portText = std::to_string(port);
  char* argv[] = {const_cast<char*>(program.c_str()), portText.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (error != 0) return failure(systemError(error));
  return pid;
}

// Reads the helper's one message: its errno and, when that is 0, the descriptor it carries.
Result<FileDescriptor, std::error_code> receive(int socket) {
  pollfd ready{socket, POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, kAnswerTimeoutMilliseconds);
  } while (polled < 0 && errno == EINTR);
  // A poll result of 0 means that no message and no hang-up came in time. bind() recognises this
  // error and kills the helper for it.
  if (polled == 0) return failure(systemError(ETIMEDOUT));
  if (polled < 0) return failure(systemError(errno));

  int error = 0;
  iovec payload{&error, sizeof error};
  // Room for one descriptor, aligned because the CMSG macros read the buffer as cmsghdr
  // structures.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives, so a process
  // started by another thread cannot inherit it.
  const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  FileDescriptor listener;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      // Owned before the message is checked, so the error returns below do not leak a descriptor
      // that came along.
      listener = FileDescriptor(fd);
    }
  }
  // The message must be exactly one int. A helper that exits without answering closes its end,
  // which gives 0 bytes here and so EPROTO.
  if (got != static_cast<ssize_t>(sizeof error) || (message.msg_flags & MSG_CTRUNC) != 0) {
    return failure(systemError(EPROTO));
  }
  if (error != 0) return failure(systemError(error));
  // An errno of 0 claims success, which is worth nothing without a descriptor.
  if (!listener.isOpen()) return failure(systemError(EPROTO));
  return listener;
}

// Waits for the child so that it does not stay a zombie. With `kill` the signal goes first, since
// a helper that hangs would keep waitpid blocked.
void reap(pid_t pid, bool kill) {
  if (kill) ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// For /opt/bin/vantorel the candidates are /opt/lib/vantorel/vantorel-bind-port, then
// /opt/bin/vantorel-bind-port. A path that cannot be examined counts as no file, because the
// error_code overload does not throw.
std::optional<fs::path> locate(const fs::path& executable) {
  std::error_code ec;
  const fs::path folder = executable.parent_path();
  for (const fs::path& candidate :
       {folder.parent_path() / "lib" / "vantorel" / kName, folder / kName}) {
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

const std::optional<fs::path>& installed() {
  // The lambda runs on the first call, and its result is kept even when it is empty: a helper
  // installed later is not seen until the program restarts.
  static const std::optional<fs::path> helper = []() -> std::optional<fs::path> {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return locate(executable);
  }();
  return helper;
}

Result<FileDescriptor, std::error_code> bind(const fs::path& helper, std::uint16_t port) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return failure(systemError(errno));
  }
  FileDescriptor ours(ends[0]);
  // Above the helper's descriptor 3, so that the dup2 in the child always clears close-on-exec.
  FileDescriptor theirs(::fcntl(ends[1], F_DUPFD_CLOEXEC, kReplySocket + 1));
  ::close(ends[1]);
  if (!theirs.isOpen()) return failure(systemError(errno));

  Result<pid_t, std::error_code> pid = spawn(helper, port, theirs.get());
  if (!pid) return failure(pid.error());
  // With a copy still open here, the death of the helper would not end the connection, and
  // receive() would sit out its whole timeout.
  theirs = FileDescriptor();  // the helper's end lives on in the helper only
  Result<FileDescriptor, std::error_code> answer = receive(ours.get());
  // After a timeout the helper is killed; in the other cases it is left to exit by itself and
  // merely waited for.
  reap(*pid, !answer && answer.error() == std::errc::timed_out);
  return answer;
}

ListenSocket::Opener opener(std::optional<fs::path> helper) {
  return
      [helper = std::move(helper)](std::uint16_t port) -> Result<FileDescriptor, std::error_code> {
        Result<FileDescriptor, std::error_code> own = ListenSocket::open(port);
        // Only a refused port from 1 to 1023 goes on to the helper: a refused 80 does, while 8080,
        // or 80 already in use, returns the first result.
        if (own || own.error() != std::errc::permission_denied || port == 0 || port >= 1024) {
          return own;
        }
        const Logger logger("server");
        if (!helper) {
          logger.info("port %hu needs a privilege; no %{public}s is installed", port, kName);
          return own;
        }
        Result<FileDescriptor, std::error_code> bound = bind(*helper, port);
        if (bound) {
          logger.notice("port %hu bound by %{public}s", port, helper->string());
          return bound;
        }
        logger.notice("%{public}s could not bind port %hu: %{public}s", helper->string(), port,
                      bound.error().message());
        // A port in use is the answer; any other failure of the helper leaves the refusal.
        if (bound.error() == std::errc::address_in_use) return bound;
        return own;
      };
}

}  // namespace vantorel::PortHelper
