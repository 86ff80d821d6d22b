// One message of the updates stream ("/updates"), encoded once and shared by every viewer.
//
// On the wire a message is a 12-byte header followed by its rectangles, all integers big-endian:
//   header: u8 version (1), u8 kind, u16 rectangle count, u32 sequence, u16 screen width,
//           u16 screen height (the full screen, pixels);
//   per rectangle: u16 x, u16 y, u16 width, u16 height (full-screen pixels), u8 codec (0 JPEG,
//           1 PNG, 2 lossless WebP), u8 0, u16 0, u32 byte length, then that many bytes of the
//           encoded image, which the client draws scaled into the rectangle (a motion frame's
//           image is at the motion scale).
// The sequence number is the viewer's own (0 for the first message it is sent, then one more for
// each), so only the header differs between viewers: everything after it is shared. A motion
// message's image is the stream's own JPEG of that frame, held as it is (never copied): `body`
// holds its 16-byte rectangle header and `image` the JPEG, which the send lanes then send from
// the very file the stream's parts of that frame go out from. Every other message's rectangles
// are all in `body`. Immutable once made; safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/capture/RegionEncoder.h"
#include "core/support/Bytes.h"

namespace vantorel {

struct UpdateMessage {
  enum class Kind : std::uint8_t {
    key = 0,  // the whole screen, crisp: a viewer's first message, after a size change or a resync
    patch = 1,   // only the changed rectangles, crisp, full resolution
    motion = 2,  // the whole screen at the motion scale and quality
    refine = 3,  // the regions last sent at motion quality, now crisp
  };

  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 12;
  static constexpr std::size_t kRectHeaderBytes = 16;

  Kind kind = Kind::patch;
  // A key every viewer takes (the screen's size changed, a new capture began), not only those
  // waiting for one.
  bool forAll = false;
  std::uint16_t screenWidth = 0;
  std::uint16_t screenHeight = 0;
  std::uint16_t rectCount = 0;
  Frame body;   // what follows the header up to `image`, never null
  Frame image;  // motion: the stream's JPEG, after `body`; null for every other kind

  // A message of `rects` (at most 65535; sizes and positions within 65535, as frames are).
  [[nodiscard]] static std::shared_ptr<const UpdateMessage> make(
      Kind kind, int screenWidth, int screenHeight,
      const std::vector<RegionEncoder::EncodedRect>& rects, bool forAll = false);

  // A motion message of the stream's motion frame `jpeg` (never null) over the whole screen.
  [[nodiscard]] static std::shared_ptr<const UpdateMessage> motion(int screenWidth,
                                                                   int screenHeight, Frame jpeg);

  // The header of this message as the viewer's message number `sequence`.
  [[nodiscard]] std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t sequence) const;

  // The part every viewer gets as it is, which the lanes send from a file of it: the image when
  // there is one (the body then goes out with the viewer's header), else the body.
  [[nodiscard]] const Frame& shared() const { return image ? image : body; }

  // Header, body and image.
  [[nodiscard]] std::size_t size() const {
    return kHeaderBytes + body->size() + (image ? image->size() : 0);
  }
};

}  // namespace vantorel
