#include "core/http/WildcardListener.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantorel {

namespace {

// A dual-stack IPv6 socket, or -errno when the machine cannot make one.
int dualStackSocket() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// Reuse, bind and listen; returns `fd`, or closes it and returns -errno.
int listenOn(int fd, const sockaddr* address, socklen_t length) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

}  // namespace

int openWildcardListener(uint16_t port) noexcept {
  const int v6 = dualStackSocket();
  if (v6 >= 0) {
    sockaddr_in6 address;
    ::memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    return listenOn(v6, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  // No IPv6 on this machine: IPv4 only.
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v4 < 0) return -errno;
  sockaddr_in address;
  ::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return listenOn(v4, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace vantorel
