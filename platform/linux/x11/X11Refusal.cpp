/*
 * Speaks just enough of the X11 connection setup over a raw socket to get a server's answer as
 * text. The display name is split into host and number, which pick the local socket or TCP; the
 * connected descriptor then goes to askServer(), which builds the request, adds the Xauthority
 * entry and turns the reply into one line. The connect helpers report failure as -1 with the cause
 * in errno, and reason() chooses its words from that value.
 */
#include "platform/linux/x11/X11Refusal.h"

#include <X11/Xauth.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vantorel::X11Refusal {
namespace {

// X.h's address families (FamilyLocal comes from Xauth.h).
constexpr unsigned short kFamilyInternet = 0;
constexpr unsigned short kFamilyInternet6 = 6;

struct DisplayName {
  std::string host;  // empty or "unix": the local socket
  int number = 0;
};

// "[host]:display[.screen]", "unix:display"; the screen is ignored.
std::optional<DisplayName> parse(std::string_view name) {
  // The last colon separates host and display, so a host that contains colons itself stays whole:
  // "::1:0" gives host "::1" and display 0.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DisplayName parsed{std::string(name.substr(0, colon)), 0};
  std::string_view rest = name.substr(colon + 1);
  if (const auto dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parsed.number);
  // The whole remainder must be a number. "localhost:10.0" leaves "10" once the screen is cut off
  // and gives 10; ":" fails for want of digits, ":1a" because a character is left over, and ":-1"
  // because it is negative.
  if (error != std::errc() || end != rest.data() + rest.size() || parsed.number < 0) {
    return std::nullopt;
  }
  return parsed;
}

// Closes the descriptor when it goes out of scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// On Linux the send timeout bounds connect() as well, so this has to run before connecting. A read
// that times out returns -1, which readFully() reports as failure.
void limitWaits(int fd) {
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The local server's socket: Linux's abstract name first, then the file, as xcb tries them.
// Leaves errno set when neither accepts.
int connectLocal(int number) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    limitWaits(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // Every byte within the length is part of an abstract name, so passing the size of the whole
    // structure would name a different socket. For display 0 the path has 17 bytes, giving 2 + 1 +
    // 17 = 20. The file form gets its terminating zero from the cleared structure.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    const int saved = errno;
    ::close(fd);
    // close() may overwrite errno, and the caller needs the reason connect() failed. After both
    // attempts it describes the second one, the socket file.
    errno = saved;
  }
  return -1;
}

int connectTcp(const std::string& host, int number) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // X servers listen on TCP port 6000 plus the display number, so display 10 is port 6010.
  const std::string port = std::to_string(6000 + number);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    // getaddrinfo() reports through its return value, while reason() reads errno, so a failed
    // lookup has to be given an errno value here.
    errno = EHOSTUNREACH;
    return -1;
  }
  int fd = -1;
  // Tries the resolved addresses in order until one connects; fd goes back to -1 after a refusal
  // so that the loop carries on.
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    limitWaits(fd);
    if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      const int saved = errno;
      ::close(fd);
      fd = -1;
      errno = saved;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// The Xauthority entry Xlib would offer for this connection: by host name for a local or
// loopback connection, else by the server's address.
Xauth* credentials(int fd, int number) {
  // The family starts as FamilyLocal and changes only for a TCP peer outside loopback. A Unix
  // socket, 127.x.x.x and ::1 therefore all end up looking for the entry stored under this
  // machine's host name.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  unsigned short family = FamilyLocal;
  std::vector<char> address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    if (peer.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
      if ((ntohl(in.s_addr) >> 24) != 127) {
        family = kFamilyInternet;
        // The address bytes are taken in network order, as the socket holds them: 4 for IPv4, 16
        // for IPv6 below.
        address.assign(reinterpret_cast<const char*>(&in), reinterpret_cast<const char*>(&in) + 4);
      }
    } else if (peer.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
      if (!IN6_IS_ADDR_LOOPBACK(&in6)) {
        family = kFamilyInternet6;
        address.assign(reinterpret_cast<const char*>(&in6),
                       reinterpret_cast<const char*>(&in6) + 16);
      }
    }
  }
  if (family == FamilyLocal) {
    char hostName[256] = {};
    if (::gethostname(hostName, sizeof hostName - 1) != 0) return nullptr;
    address.assign(hostName, hostName + std::strlen(hostName));
  }
  const std::string display = std::to_string(number);
  char cookie[] = "MIT-MAGIC-COOKIE-1";
  char* names[] = {cookie};
  int nameLengths[] = {static_cast<int>(sizeof cookie - 1)};
  // Null when no entry matches; the request then goes out without credentials. The caller disposes
  // of a returned entry.
  return XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()), address.data(),
                              static_cast<unsigned short>(display.size()), display.data(), 1, names,
                              nameLengths);
}

// The setup request pads its strings to a multiple of four bytes. A size of 18 adds (4 - 2) % 4 =
// 2 zeros; a size of 16 adds none, because the outer remainder turns 4 into 0.
void appendPadded(std::vector<std::uint8_t>& out, const char* data, std::size_t size) {
  out.insert(out.end(), data, data + size);
  out.resize(out.size() + (4 - size % 4) % 4, 0);
}

void appendShort(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));  // little-endian, as announced
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// A stream socket may deliver the reply in pieces, so this loops until size bytes have arrived.
// End of stream, a timeout or an error gives false; a size of 0 succeeds without reading.
bool readFully(int fd, std::uint8_t* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends the connection setup and reads the server's verdict.
std::string askServer(int fd, int number) {
  // Byte order mark 'l' for little-endian, an unused byte, then protocol 11.0 as two 16-bit
  // values. The two string lengths and two unused bytes follow, making a 12-byte header. With an
  // 18-byte name and a 16-byte cookie the request is 12 + 20 + 16 = 48 bytes.
  std::vector<std::uint8_t> request = {'l', 0, 11, 0, 0, 0};
  Xauth* auth = credentials(fd, number);
  const std::size_t nameLength = auth != nullptr ? auth->name_length : 0;
  const std::size_t dataLength = auth != nullptr ? auth->data_length : 0;
  appendShort(request, nameLength);
  appendShort(request, dataLength);
  appendShort(request, 0);
  if (auth != nullptr) {
    appendPadded(request, auth->name, nameLength);
    appendPadded(request, auth->data, dataLength);
    XauDisposeAuth(auth);
  }
  // MSG_NOSIGNAL makes a connection closed by the server an EPIPE error here instead of a SIGPIPE
  // that would end the process.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::strerror(errno);
  }

  std::uint8_t head[8];
  if (!readFully(fd, head, sizeof head)) return "the X server did not answer";
  const std::uint8_t status = head[0];
  if (status == 1) return "the X server accepted a second attempt; try again";
  // A failure carries its text's length in byte 1; a request for more authentication carries
  // the text in the whole additional data, padded with zero bytes.
  const std::size_t additional =
      (static_cast<std::size_t>(head[6]) | static_cast<std::size_t>(head[7]) << 8) * 4;
  // The reply counts its additional data in 4-byte units in 16 bits, so this buffer is at most
  // 65535 * 4 = 262140 bytes.
  std::vector<std::uint8_t> data(additional);
  if (!readFully(fd, data.data(), data.size())) return "the X server did not answer";
  // Clamped to what was received, so a length byte larger than the data cannot make the copy below
  // run past its end.
  std::size_t length = status == 0 ? std::min<std::size_t>(head[1], data.size()) : data.size();
  std::string text(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
  while (!text.empty() &&
         (text.back() == '\0' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "the X server refused the connection" : text;
}

}  // namespace

std::string reason(std::string_view displayName) {
  const auto parsed = parse(displayName);
  if (!parsed) return "it is not a display name";
  Socket socket;
  const bool local = parsed->host.empty() || parsed->host == "unix";
  socket.fd = local ? connectLocal(parsed->number) : connectTcp(parsed->host, parsed->number);
  if (socket.fd < 0) {
    // ENOENT means the socket file does not exist, ECONNREFUSED that nobody listens on the
    // address; to the user both are a missing server.
    if (errno == ENOENT || errno == ECONNREFUSED) return "no X server is running there";
    return std::strerror(errno);
  }
  return askServer(socket.fd, parsed->number);
}

}  // namespace vantorel::X11Refusal
