/*
 * Follows a server's /updates answer and rebuilds the screen from it. The viewer reads the HTTP
 * head once, passes every later byte to the parser and returns whole messages; the canvas then
 * decodes each message's rectangles and copies them into its pixels. Messages have to be applied
 * in the order they arrive, since each one paints over what the earlier ones left.
 */
#include "tests/support/UpdatesReader.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <chrono>
#include <cstring>

#include "tests/support/RawSocket.h"

namespace vantorel::testing {

namespace {

unsigned u8(const std::string& b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
// The most significant byte comes first, so 01 2C reads as 300. u8 goes through unsigned char so
// that bytes from 0x80 up do not turn negative.
unsigned u16(const std::string& b, std::size_t at) { return (u8(b, at) << 8) | u8(b, at + 1); }
std::uint32_t u32(const std::string& b, std::size_t at) {
  return (static_cast<std::uint32_t>(u16(b, at)) << 16) | u16(b, at + 2);
}

// `rect`'s image as BGRX pixels of its own size, or false.
bool decode(const UpdateRect& rect, std::vector<std::uint8_t>& out, int& width, int& height) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(rect.bytes.data());
  if (rect.codec == 2) {
    std::uint8_t* pixels = WebPDecodeBGRA(data, rect.bytes.size(), &width, &height);
    if (pixels == nullptr) return false;
    // The decoder allocated `pixels`, so they are copied into `out` and released with the
    // library's own WebPFree.
    out.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    WebPFree(pixels);
    return true;
  }
  if (rect.codec != 0) return false;
  tjhandle handle = tjInitDecompress();
  int subsampling = 0;
  int colorspace = 0;
  // The header is read first because the output buffer has to be sized before the pixels are
  // decoded into it.
  bool ok = tjDecompressHeader3(handle, data, rect.bytes.size(), &width, &height, &subsampling,
                                &colorspace) == 0;
  if (ok) {
    out.resize(static_cast<std::size_t>(width) * height * 4);
    ok = tjDecompress2(handle, data, rect.bytes.size(), out.data(), width, width * 4, height,
                       TJPF_BGRX, 0) == 0;
  }
  tjDestroy(handle);
  return ok;
}

}  // namespace

std::optional<ParsedUpdate> UpdatesParser::next() {
  const std::string& b = buffer_;
  // at_ never passes the end of the buffer, so the unsigned subtraction cannot wrap. Every early
  // return below leaves at_ alone, and the same message is parsed again from its start once more
  // bytes have been fed.
  if (b.size() - at_ < 12) return std::nullopt;
  ParsedUpdate message;
  message.version = static_cast<int>(u8(b, at_));
  message.kind = static_cast<int>(u8(b, at_ + 1));
  const unsigned count = u16(b, at_ + 2);
  message.sequence = u32(b, at_ + 4);
  message.screenWidth = static_cast<int>(u16(b, at_ + 8));
  message.screenHeight = static_cast<int>(u16(b, at_ + 10));
  std::size_t at = at_ + 12;
  for (unsigned i = 0; i < count; ++i) {
    // A rectangle's head has 16 bytes: four 16-bit values, one byte at 8 and the payload length at
    // 12. Bytes 9 to 11 are not read.
    if (b.size() - at < 16) return std::nullopt;
    UpdateRect rect{static_cast<int>(u16(b, at)),     static_cast<int>(u16(b, at + 2)),
                    static_cast<int>(u16(b, at + 4)), static_cast<int>(u16(b, at + 6)),
                    static_cast<int>(u8(b, at + 8)),  {}};
    const std::uint32_t length = u32(b, at + 12);
    at += 16;
    // Compared by subtraction, so a huge length cannot overflow the position.
    if (b.size() - at < length) return std::nullopt;
    rect.bytes = b.substr(at, length);
    at += length;
    message.rects.push_back(std::move(rect));
  }
  // Covers the heads as well as the payloads: one rectangle of 100 bytes gives 12 + 16 + 100 =
  // 128.
  message.size = at - at_;
  at_ = at;
  // Consumed bytes are dropped only after more than 1 MiB, which avoids moving the rest of the
  // buffer after each small message.
  if (at_ > (1u << 20)) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  return message;
}

// Paints the rectangles in order and stops at the first bad one, so after false the earlier
// rectangles of that message remain on the canvas. `why` may be null.
bool UpdatesCanvas::apply(const ParsedUpdate& message, std::string* why) {
  // A new screen size discards the old picture: all pixels become zero and none counts as exact.
  if (message.screenWidth != width_ || message.screenHeight != height_) {
    width_ = message.screenWidth;
    height_ = message.screenHeight;
    pixels_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    exact_.assign(static_cast<std::size_t>(width_) * height_, 0);
  }
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> scaled;
  for (const UpdateRect& rect : message.rects) {
    int width = 0;
    int height = 0;
    if (!decode(rect, image, width, height)) {
      if (why) *why = "rectangle does not decode (codec " + std::to_string(rect.codec) + ")";
      return false;
    }
    if (rect.x + rect.width > width_ || rect.y + rect.height > height_) {
      if (why) *why = "rectangle outside the screen";
      return false;
    }
    const std::uint8_t* source = image.data();
    // An image may be coded at another size than the area it covers; a 960x540 image for a
    // 1920x1080 rectangle is stretched here.
    if (width != rect.width || height != rect.height) {
      scaled.resize(static_cast<std::size_t>(rect.width) * rect.height * 4);
      libyuv::ARGBScale(image.data(), width * 4, width, height, scaled.data(), rect.width * 4,
                        rect.width, rect.height, libyuv::kFilterBilinear);
      source = scaled.data();
    }
    for (int row = 0; row < rect.height; ++row) {
      // Rows are copied one at a time because the canvas is wider than most rectangles. On a
      // canvas 100 wide, a rectangle at (10, 2) starts at pixel 210, byte 840.
      std::memcpy(pixels_.data() + (static_cast<std::size_t>(rect.y + row) * width_ + rect.x) * 4,
                  source + static_cast<std::size_t>(row) * rect.width * 4,
                  static_cast<std::size_t>(rect.width) * 4);
      // Codec 2 marks the covered pixels as exact, and a JPEG painted over them later clears the
      // mark again.
      std::memset(exact_.data() + static_cast<std::size_t>(rect.y + row) * width_ + rect.x,
                  rect.codec == 2 ? 1 : 0, static_cast<std::size_t>(rect.width));
    }
  }
  return true;
}

// The point must lie on the canvas, as no range is checked. On a little-endian machine the stored
// B, G, R, X bytes read as 0xXXRRGGBB, and the mask removes the unused top byte.
std::uint32_t UpdatesCanvas::pixel(int x, int y) const {
  std::uint32_t value = 0;
  std::memcpy(&value, pixels_.data() + (static_cast<std::size_t>(y) * width_ + x) * 4, 4);
  return value & 0x00ffffffu;
}

UpdatesViewer::UpdatesViewer(std::uint16_t port, int receiveBuffer) {
  socket_ = std::make_unique<RawSocket>(port);
  // Set before the request goes out, so the size is in place when the answer starts to arrive.
  // Zero or less keeps the default.
  if (receiveBuffer > 0) socket_->setReceiveBuffer(receiveBuffer);
  socket_->send("GET /updates HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// Defined here because destroying the unique_ptr needs the complete RawSocket type.
UpdatesViewer::~UpdatesViewer() = default;

// Reads from the socket only on the first call. Bytes that came along after the blank line already
// belong to the first message, so they go to the parser.
const std::string& UpdatesViewer::head() {
  if (!head_) {
    std::string read = socket_->readUntil("\r\n\r\n");
    const std::size_t end = read.find("\r\n\r\n");
    head_ = end == std::string::npos ? read : read.substr(0, end + 4);
    if (end != std::string::npos) parser_.feed(read.substr(end + 4));
  }
  return *head_;
}

std::optional<ParsedUpdate> UpdatesViewer::next(double timeout) {
  // Has to come first, or the HTTP head would be parsed as a message. The deadline is taken
  // afterwards, so `timeout` does not cover this wait.
  head();
  const double deadline =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() +
      timeout;
  for (;;) {
    // Messages already buffered are returned before the socket is read, even with a zero timeout.
    if (auto message = parser_.next()) return message;
    std::string more;
    if (!socket_->readSome(more, deadline)) return std::nullopt;
    parser_.feed(more);
  }
}

}  // namespace vantorel::testing
