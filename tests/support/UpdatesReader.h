// A client of the updates stream for tests and benchmarks: parses the messages of "/updates"
// from the bytes a socket reads, and paints them onto a canvas as the viewer page does (each
// rectangle decoded, JPEG with libjpeg-turbo and lossless WebP with libwebp, and scaled into its
// place), so a test can compare the canvas with the screen.
//
// Not thread-safe; one per test or per viewer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::testing {

struct UpdateRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int codec = 0;
  std::string bytes;
};

struct ParsedUpdate {
  int version = 0;
  int kind = 0;  // 0 key, 1 patch, 2 motion, 3 refine
  std::uint32_t sequence = 0;
  int screenWidth = 0;
  int screenHeight = 0;
  std::vector<UpdateRect> rects;
  std::size_t size = 0;  // bytes on the wire
};

class UpdatesParser {
 public:
  void feed(const std::string& bytes) { buffer_ += bytes; }
  // The next complete message, if the bytes fed so far hold one.
  std::optional<ParsedUpdate> next();

 private:
  std::string buffer_;
  std::size_t at_ = 0;
};

// The picture a viewer has painted: BGRX pixels of the screen's size, black at first.
class UpdatesCanvas {
 public:
  // Paints `message`; a new screen size starts a new canvas. False (and a reason) when a
  // rectangle does not decode.
  bool apply(const ParsedUpdate& message, std::string* why = nullptr);

  int width() const { return width_; }
  int height() const { return height_; }
  // 0x00RRGGBB.
  std::uint32_t pixel(int x, int y) const;
  // Whether the pixel was last painted by a lossless rectangle.
  bool lossless(int x, int y) const {
    return exact_[static_cast<std::size_t>(y) * width_ + x] != 0;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::uint8_t> exact_;
};

class RawSocket;

// One viewer of "/updates" on 127.0.0.1:port: sends the request, reads the response head, then
// the messages.
class UpdatesViewer {
 public:
  // `receiveBuffer` > 0 sets the socket's receive buffer first (a viewer on a slow link).
  explicit UpdatesViewer(std::uint16_t port, int receiveBuffer = 0);
  ~UpdatesViewer();

  // The response head ("HTTP/1.1 200 OK\r\n..."), read on first use.
  const std::string& head();
  // The next message, or nothing when none completes within `timeout` seconds.
  std::optional<ParsedUpdate> next(double timeout);

 private:
  std::unique_ptr<RawSocket> socket_;
  std::optional<std::string> head_;
  UpdatesParser parser_;
};

}  // namespace vantorel::testing
