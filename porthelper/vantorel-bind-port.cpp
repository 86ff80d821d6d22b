// vantorel-bind-port: the one file of the package that holds cap_net_bind_service.
//
// Usage: vantorel-bind-port PORT, with descriptor 3 an AF_UNIX SOCK_SEQPACKET socket (one end of
// the program's socket pair). Binds the listening TCP socket of PORT (1 to 1023) on every
// address, exactly as the program binds its own (core/http/WildcardListener), sends one message
// back on descriptor 3 and exits: a 4-byte errno (0 on success) carrying the socket's descriptor
// (SCM_RIGHTS) when it is 0. Anything else is refused with exit code 2 before any socket is
// opened: another argument count, a port that is not plain decimal or not below 1024, a
// descriptor 3 that is not such a socket.
//
// Built against the C library only (no C++ library, no exceptions); it reads no environment
// variable and loads nothing. The privilege is used for the bind alone: the process ends once the
// descriptor is sent.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http/WildcardListener.h"

namespace {

constexpr int kReplySocket = 3;
constexpr int kRefused = 2;

// The port of a plain decimal argument 1-1023 (no sign, no leading zero), or 0.
uint16_t privilegedPort(const char* text) {
  if (text == nullptr || text[0] < '1' || text[0] > '9') return 0;
  unsigned value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(*c - '0');
    if (value >= 1024) return 0;
  }
  return static_cast<uint16_t>(value);
}

bool isReplySocket(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) return false;
  length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) return false;
  return domain == AF_UNIX && type == SOCK_SEQPACKET;
}

// Sends `error`, with `listener` attached when it is a descriptor.
bool reply(int error, int listener) {
  iovec payload{&error, sizeof error};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  ::memset(control, 0, sizeof control);
  msghdr message;
  ::memset(&message, 0, sizeof message);
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  if (listener >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    ::memcpy(CMSG_DATA(header), &listener, sizeof listener);
  }
  return ::sendmsg(kReplySocket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof error);
}

}  // namespace

int main(int argc, char** argv) {
  const uint16_t port = argc == 2 ? privilegedPort(argv[1]) : 0;
  if (port == 0 || !isReplySocket(kReplySocket)) {
    static const char usage[] =
        "vantorel-bind-port: usage: vantorel-bind-port PORT (1-1023), descriptor 3 the reply "
        "socket; run by vantorel only\n";
    (void)!::write(STDERR_FILENO, usage, sizeof usage - 1);
    return kRefused;
  }
  // Nothing but the reply socket and the standard streams stays open.
  ::close_range(kReplySocket + 1, ~0U, 0);
  const int listener = vantorel::openWildcardListener(port);
  const bool sent = reply(listener < 0 ? -listener : 0, listener);
  return sent ? 0 : 1;
}
