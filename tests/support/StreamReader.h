// A viewer of a running server's /stream for tests: reads the multipart stream over loopback
// and hands out its JPEG frames one by one, each with the time it had fully arrived.
// Not thread-safe: one test thread reads one stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RawSocket.h"

namespace vantorel::testing {

class StreamReader {
 public:
  struct Frame {
    double arrivedAt = 0;  // steady_clock seconds
    std::string jpeg;
    int width = 0;
    int height = 0;
    // The decoded colour at (x, y) as {r, g, b}.
    std::array<int, 3> pixel(int x, int y) const;
  };

  // Connects to 127.0.0.1:port and asks for /stream.
  explicit StreamReader(std::uint16_t port);

  // The next complete frame, or nothing when none arrived within `timeout` seconds.
  std::optional<Frame> next(double timeout);
  // Every frame that arrives within `seconds`.
  std::vector<Frame> readFor(double seconds);

 private:
  RawSocket socket_;
  std::string buffered_;
};

}  // namespace vantorel::testing
