/*
 * Asks a server for its stream and treats all the bytes that come back, HTTP head and part headers
 * included, as one buffer in which JPEG images are found by their start and end markers. next()
 * hands out the first complete image and keeps later bytes for the following call; readFor()
 * repeats it against one shared deadline.
 */
#include "tests/support/StreamReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <vector>

#include "tests/support/JPEGProbe.h"

namespace vantorel::testing {
namespace {

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::array<int, 3> StreamReader::Frame::pixel(int x, int y) const { return jpegPixel(jpeg, x, y); }

StreamReader::StreamReader(std::uint16_t port) : socket_(port) {
  socket_.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::optional<StreamReader::Frame> StreamReader::next(double timeout) {
  const double deadline = steadyNow() + timeout;
  while (true) {
    // A frame is complete at its end-of-image marker (entropy-coded data never holds FF D9).
    const std::size_t start = buffered_.find("\xFF\xD8");
    const std::size_t end =
        start == std::string::npos ? std::string::npos : buffered_.find("\xFF\xD9", start);
    if (end != std::string::npos) {
      Frame frame;
      frame.arrivedAt = steadyNow();
      // `end` is where the two-byte end marker begins, so 2 is added to keep it: an image from 100
      // with its marker at 500 is 402 bytes. The erase also drops whatever stood before the image.
      frame.jpeg = buffered_.substr(start, end + 2 - start);
      buffered_.erase(0, end + 2);
      const auto [width, height] = jpegSize(frame.jpeg);
      frame.width = width;
      frame.height = height;
      return frame;
    }
    const double left = deadline - steadyNow();
    // Tested only after the buffer search, so a frame already read is still returned when the time
    // is up or the server has closed.
    if (left <= 0 || !socket_.isOpen() || socket_.peerClosed()) return std::nullopt;
    pollfd p{socket_.fd(), POLLIN, 0};
    // The added millisecond rounds up: with 0.4 ms left, poll() would otherwise get 0 and the loop
    // would spin. A timeout or error returns to the deadline test.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char chunk[1 << 16];
    const ssize_t n = recv(socket_.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return std::nullopt;
    if (n > 0) buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<StreamReader::Frame> StreamReader::readFor(double seconds) {
  std::vector<Frame> frames;
  const double deadline = steadyNow() + seconds;
  for (double left = seconds; left > 0; left = deadline - steadyNow()) {
    auto frame = next(left);
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  return frames;
}

}  // namespace vantorel::testing
