// A blocking TCP client (on loopback, or inside a test's network namespace) for tests that need
// exact bytes on the wire: split heads, silence, half-closes, stalled readers. Every read has a
// deadline, so a test never hangs. Not thread-safe: one test thread uses one socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::testing {

class RawSocket {
 public:
  // Connects to 127.0.0.1:port from `source`, another loopback address ("127.0.0.2") when a
  // test needs two clients that the server tells apart. isOpen() is false when the connection
  // failed.
  explicit RawSocket(std::uint16_t port, const char* source = "127.0.0.1");
  // Connects to `destination` (IPv4 or IPv6 text) on `port` from the address `source` of the
  // same family.
  RawSocket(const std::string& destination, std::uint16_t port, const std::string& source);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Shrinks the kernel's receive buffer (before the peer starts sending), so a reader that stops
  // reading stalls the sender quickly.
  void setReceiveBuffer(int bytes);

  // Sends every byte; false when the peer is gone.
  bool send(std::string_view bytes);
  // Half-closes: the server sees the end of the client's data.
  void shutdownWrite();
  void close();
  // Closes with a reset (SO_LINGER 0): the server's next send fails with a broken pipe.
  void reset();

  // Reads until the peer closes or `timeout` seconds pass; returns everything read.
  std::string readAll(double timeout = 10.0);
  // Reads until exactly `count` bytes have arrived, the peer closes or the timeout passes.
  std::string readExactly(std::size_t count, double timeout = 10.0);
  // Reads until `marker` has arrived (everything read is returned, marker included) or the peer
  // closes or the timeout passes.
  std::string readUntil(std::string_view marker, double timeout = 10.0);
  // Reads whatever arrives within `seconds`; stops early when the peer closes.
  std::string readFor(double seconds) { return readAll(seconds); }

  // True once the peer has closed its side (a read returned end of data or a reset).
  bool peerClosed() const { return peerClosed_; }

  // One read of what has arrived, appended to `out`, waiting until steady-clock `deadline` at
  // most (interrupted reads count as nothing read). False on timeout or close.
  bool readSome(std::string& out, double deadline);

 private:
  // One poll + recv (with `flags`) in the time left before `deadline`: the byte count, 0 on
  // timeout or close (after a close peerClosed() is true), -1 when interrupted (try again).
  ssize_t receiveOnce(char* buffer, std::size_t size, int flags, double deadline);

  int fd_ = -1;
  bool peerClosed_ = false;
};

}  // namespace vantorel::testing

namespace vantorel::testing {

// Connects to 127.0.0.1:port, sends `request` and reads until the server closes (or `timeout`).
std::string exchange(std::uint16_t port, std::string_view request, double timeout = 10.0);

// A TCP port free on every address a moment ago, for a process the test starts on a port of its
// own choosing. It is picked at random below the range the kernel takes outgoing connections'
// ports from (ip_local_port_range), so that the connections of the tests running beside this one
// cannot take it before the process binds it.
std::uint16_t freePort();

// Runs curl with `arguments` (a shell-quoted string) and returns its standard output.
std::string curl(const std::string& arguments);

}  // namespace vantorel::testing
