/*
 * Connects a TCP socket from a chosen source address and reads it against absolute steady-clock
 * deadlines. Reads wait in receiveOnce, whose result steers the loops around it: a positive count
 * is data, 0 ends the read and -1 means try again. fd_ is -1 while no connection is open and the
 * methods check it, so after a failed connect or a close, sends report false and reads return
 * empty. The free functions below build on this: a one-shot request, a curl run and the choice of
 * a port for a server under test.
 */
#include "tests/support/RawSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

namespace vantorel::testing {

namespace {

// Steady rather than wall-clock time, so a clock adjustment during a test cannot stretch or cut a
// deadline.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RawSocket::RawSocket(std::uint16_t port, const char* source)
    : RawSocket("127.0.0.1", port, source) {}

RawSocket::RawSocket(const std::string& destination, std::uint16_t port,
                     const std::string& source) {
  const bool v6 = destination.find(':') != std::string::npos;
  // Zeroed storage leaves the source port at 0, so the kernel chooses one when bind fixes the
  // source address.
  sockaddr_storage from{};
  sockaddr_storage to{};
  socklen_t length = 0;
  bool parsed = false;
  if (v6) {
    auto* fromV6 = reinterpret_cast<sockaddr_in6*>(&from);
    auto* toV6 = reinterpret_cast<sockaddr_in6*>(&to);
    fromV6->sin6_family = toV6->sin6_family = AF_INET6;
    toV6->sin6_port = htons(port);
    parsed = ::inet_pton(AF_INET6, source.c_str(), &fromV6->sin6_addr) == 1 &&
             ::inet_pton(AF_INET6, destination.c_str(), &toV6->sin6_addr) == 1;
    length = sizeof(sockaddr_in6);
  } else {
    auto* fromV4 = reinterpret_cast<sockaddr_in*>(&from);
    auto* toV4 = reinterpret_cast<sockaddr_in*>(&to);
    fromV4->sin_family = toV4->sin_family = AF_INET;
    toV4->sin_port = htons(port);
    parsed = ::inet_pton(AF_INET, source.c_str(), &fromV4->sin_addr) == 1 &&
             ::inet_pton(AF_INET, destination.c_str(), &toV4->sin_addr) == 1;
    length = sizeof(sockaddr_in);
  }
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // A bad address, a refused bind and a failed connect all end in close(), which puts fd_ back to
  // -1; isOpen() is how the caller learns of it.
  if (!parsed || ::bind(fd_, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    close();
  }
}

RawSocket::~RawSocket() { close(); }

void RawSocket::setReceiveBuffer(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool RawSocket::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; without it SIGPIPE would end the whole test program.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return fd_ >= 0;
}

void RawSocket::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawSocket::reset() {
  if (fd_ < 0) return;
  // Linger switched on with zero seconds makes close() drop unsent data and send a reset instead
  // of the usual orderly end.
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// The deadline is absolute, so a caller can loop over this without adding up its waits. After the
// peer has closed it returns 0 at once and does not touch the socket again.
ssize_t RawSocket::receiveOnce(char* buffer, std::size_t size, int flags, double deadline) {
  if (fd_ < 0 || peerClosed_) return 0;
  const double remaining = deadline - nowSeconds();
  if (remaining <= 0) return 0;
  pollfd waiter{fd_, POLLIN, 0};
  // The cast cuts fractions off; adding 1 keeps the last wait from becoming a zero timeout that
  // gives up early. With 0.0004 s left, poll waits 1 ms instead of 0.
  const int ready = ::poll(&waiter, 1, static_cast<int>(remaining * 1000) + 1);
  if (ready < 0) return errno == EINTR ? -1 : 0;
  if (ready == 0) return 0;
  const ssize_t got = ::recv(fd_, buffer, size, flags);
  if (got < 0 && errno == EINTR) return -1;
  // End of data and a receive error such as a reset are treated alike: both mark the peer as
  // closed.
  if (got <= 0) {
    peerClosed_ = true;
    return 0;
  }
  return got;
}

bool RawSocket::readSome(std::string& out, double deadline) {
  char chunk[65536];
  const ssize_t got = receiveOnce(chunk, sizeof chunk, 0, deadline);
  if (got > 0) out.append(chunk, static_cast<std::size_t>(got));
  // An interrupted read (-1) also gives true, so the loop in readAll carries on until a timeout or
  // a close.
  return got != 0;
}

std::string RawSocket::readAll(double timeout) {
  std::string out;
  const double deadline = nowSeconds() + timeout;
  while (readSome(out, deadline)) {
  }
  return out;
}

std::string RawSocket::readExactly(std::size_t count, double timeout) {
  std::string out;
  const double deadline = nowSeconds() + timeout;
  char chunk[65536];
  while (out.size() < count) {
    // Never read past `count`: the rest belongs to the next call.
    const std::size_t want = std::min(sizeof chunk, count - out.size());
    const ssize_t got = receiveOnce(chunk, want, 0, deadline);
    if (got < 0) continue;
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

// An empty marker is found at once, so nothing is read and the result is empty.
std::string RawSocket::readUntil(std::string_view marker, double timeout) {
  // Peeks first and consumes only up to the end of the marker, so what follows stays unread.
  std::string out;
  const double deadline = nowSeconds() + timeout;
  char chunk[65536];
  while (out.find(marker) == std::string::npos) {
    const ssize_t peeked = receiveOnce(chunk, sizeof chunk, MSG_PEEK, deadline);
    if (peeked < 0) continue;
    if (peeked == 0) break;
    const std::size_t before = out.size();
    out.append(chunk, static_cast<std::size_t>(peeked));
    std::size_t take = static_cast<std::size_t>(peeked);
    // The marker may straddle two reads, so the search backs up by one byte less than its length.
    // With a 4-byte marker and 10 bytes already held, it starts at 7.
    const std::size_t searchFrom = before >= marker.size() ? before - marker.size() + 1 : 0;
    const std::size_t found = out.find(marker, searchFrom);
    // Counts only the newly peeked bytes up to the marker's end. In the same example a marker
    // found at 8 ends at 12, so 2 bytes are taken and the rest stays in the socket.
    if (found != std::string::npos) take = found + marker.size() - before;
    out.resize(before + take);
    // Removes from the socket the bytes just peeked and kept; without this the next peek would
    // return them again.
    const ssize_t consumed = ::recv(fd_, chunk, take, 0);
    if (consumed != static_cast<ssize_t>(take)) break;
  }
  return out;
}

}  // namespace vantorel::testing

namespace vantorel::testing {

std::string exchange(std::uint16_t port, std::string_view request, double timeout) {
  RawSocket socket(port);
  if (!socket.isOpen()) return {};
  // The result is not checked: even if the send fails part-way, whatever the server answered is
  // still collected.
  socket.send(request);
  return socket.readAll(timeout);
}

// Only standard output is captured; -sS hides the progress meter but leaves error messages on
// standard error. A failed run can therefore look like an empty body.
std::string curl(const std::string& arguments) {
  const std::string command = "curl -sS --max-time 20 " + arguments;
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  ::pclose(pipe);
  return out;
}

namespace {

// The lowest port the kernel hands out on its own, 32768 when it cannot be read.
int lowestEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 0 ? low : 32768;
}

// Binds `port` on every address and releases it at once; 0 asks the kernel for a port. Returns
// the port bound, or 0 when it is taken.
std::uint16_t bindAndRelease(std::uint16_t port) {
  // If no socket can be made, bind fails on the invalid descriptor and the result is 0, as for a
  // taken port. The socket never listens, so closing it leaves no connection state that could hold
  // the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding the wildcard address also collides with a port held on one address only, such as a
  // listener on 127.0.0.1.
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  std::uint16_t bound = 0;
  // Asking for the name afterwards is what reveals the port the kernel chose when `port` is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    bound = ntohs(address.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

std::uint16_t freePort() {
  constexpr int kLowest = 10000;
  const int below = lowestEphemeralPort();
  // Demands more than 1000 candidates below the kernel's range. With a range starting at 32768 the
  // pick is from 10000 to 32767.
  if (below > kLowest + 1000) {
    // Seeded from the random device, so test processes running side by side do not walk through
    // the same sequence of ports.
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, below - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (const std::uint16_t port = bindAndRelease(static_cast<std::uint16_t>(pick(random)))) {
        return port;
      }
    }
  }
  return bindAndRelease(0);  // a machine whose kernel hands out nearly every port
}

}  // namespace vantorel::testing
