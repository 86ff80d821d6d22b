/*
 * Compresses one rectangle of a frame after counting its distinct colours. The encode function
 * clips the rectangle, counts under a read lock, gives the lock up and then calls either the WebP
 * path or the JPEG encoder, each of which locks the buffer again for itself. Counting stops at the
 * first colour over the limit, so rectangles rich in colour cost little before they go to JPEG.
 */
#include "core/capture/RegionEncoder.h"

#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/capture/PixelBufferJPEGEncoder.h"

namespace vantorel::RegionEncoder {

namespace {

// A set of at most kMaxLosslessColours colours: open addressing in a table of four times that.
class ColourSet {
 public:
  // False once the set is full and `colour` is not in it.
  bool insert(std::uint32_t colour) {
    // The 32-bit product wraps, and its top 10 bits give a slot from 0 to 1023.
    std::size_t slot = (colour * 2654435761u) >> (32 - kBits);
    // Ends without a probe limit: at most 256 of the 1024 slots are ever used, so a free one is
    // always met.
    for (;;) {
      if (!used_[slot]) {
        // Tested only at a free slot, so a colour already stored still returns true when the set
        // is full.
        if (count_ == kMaxLosslessColours) return false;
        used_[slot] = true;
        colours_[slot] = colour;
        ++count_;
        return true;
      }
      if (colours_[slot] == colour) return true;
      slot = (slot + 1) & (kSlots - 1);
    }
  }

 private:
  static constexpr int kBits = 10;
  static constexpr std::size_t kSlots = std::size_t{1} << kBits;
  static_assert(kSlots >= 4 * kMaxLosslessColours);
  std::array<std::uint32_t, kSlots> colours_{};
  // Marks occupied slots separately, since 0 is a real colour (black) and cannot stand for an
  // empty slot.
  std::array<bool, kSlots> used_{};
  int count_ = 0;
};

// Works on edges, so a part cut off at the left or top also shortens the size: x = -10 with width
// 30 gives left 0, right 20 and width 20. No overlap gives an empty rectangle.
PixelRect clipped(const PixelBuffer& buffer, PixelRect rect) {
  const int left = std::max(rect.x, 0);
  const int top = std::max(rect.y, 0);
  const int right = std::min(rect.x + rect.width, buffer.width());
  const int bottom = std::min(rect.y + rect.height, buffer.height());
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

}  // namespace

bool hasFewColours(const std::uint8_t* pixels, std::size_t bytesPerRow, const PixelRect& rect) {
  ColourSet colours;
  std::uint32_t last = 0;
  bool any = false;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::size_t>(y) * bytesPerRow;
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      std::uint32_t colour = 0;
      std::memcpy(&colour, row + static_cast<std::size_t>(x) * 4, 4);
      colour &= 0x00ffffffu;
      // The flag is needed because last starts at 0, which is also black; without it a leading
      // black pixel would not be counted.
      if (any && colour == last) continue;  // runs of one colour are the common case
      if (!colours.insert(colour)) return false;
      last = colour;
      any = true;
    }
  }
  return true;
}

Result<Bytes, JPEGEncodeError> encodeLossless(PixelBuffer& buffer, const PixelRect& rect) {
  if (buffer.pixelFormat() != PixelBuffer::kFormatBGRA) {
    return failure(JPEGEncodeError::unsupportedPixelFormat(buffer.pixelFormat()));
  }
  if (const std::int32_t status = buffer.lockForReading(); status != 0) {
    return failure(JPEGEncodeError::lockFailed(status));
  }
  const PixelBuffer::ReadUnlock unlock(buffer);
  const PixelRect area = clipped(buffer, rect);
  if (area.area() == 0 || buffer.baseAddress() == nullptr) {
    return failure(JPEGEncodeError::encodeFailed());
  }
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    return failure(JPEGEncodeError::contextFailed());
  }
  config.lossless = 1;
  config.method = 0;
  config.quality = 0;  // for lossless: the least effort
  config.exact = 1;
  // Set before the import so that the pixels are stored as ARGB; the YUV form would lose colour
  // detail.
  picture.use_argb = 1;
  picture.width = area.width;
  picture.height = area.height;
  // Points at the rectangle's first pixel; the import still steps by the whole buffer's stride to
  // reach each next row.
  const std::uint8_t* start = buffer.baseAddress() +
                              static_cast<std::size_t>(area.y) * buffer.bytesPerRow() +
                              static_cast<std::size_t>(area.x) * 4;
  if (!WebPPictureImportBGRX(&picture, start, static_cast<int>(buffer.bytesPerRow()))) {
    WebPPictureFree(&picture);
    return failure(JPEGEncodeError::contextFailed());
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool encoded = WebPEncode(&config, &picture) != 0;
  // The picture is freed on success and failure alike; the encoded bytes sit in the writer's own
  // memory.
  WebPPictureFree(&picture);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    return failure(JPEGEncodeError::encodeFailed());
  }
  // Copies the output before the writer's memory is released.
  Bytes bytes(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return bytes;
}

Result<EncodedRect, JPEGEncodeError> encode(PixelBuffer& buffer, PixelRect rect,
                                            double jpegQuality) {
  // Clipping must come first, as hasFewColours reads the rectangle without any bounds check.
  rect = clipped(buffer, rect);
  if (rect.area() == 0) return failure(JPEGEncodeError::encodeFailed());
  bool fewColours = false;
  // A wrong format or a failed lock leaves fewColours false, so the JPEG encoder below meets the
  // same condition and reports the error.
  if (buffer.pixelFormat() == PixelBuffer::kFormatBGRA && buffer.lockForReading() == 0) {
    // Unlocks at the end of this block, before encodeLossless locks again; one thread must not
    // lock a shared_mutex it already holds.
    const PixelBuffer::ReadUnlock unlock(buffer);
    fewColours = buffer.baseAddress() != nullptr &&
                 hasFewColours(buffer.baseAddress(), buffer.bytesPerRow(), rect);
  }
  if (fewColours) {
    auto webp = encodeLossless(buffer, rect);
    if (!webp) return failure(webp.error());
    return EncodedRect{rect, Codec::webpLossless, std::move(*webp)};
  }
  auto jpeg = PixelBufferJPEGEncoder::encode(
      buffer, jpegQuality,
      Rect{static_cast<double>(rect.x), static_cast<double>(rect.y),
           static_cast<double>(rect.width), static_cast<double>(rect.height)});
  if (!jpeg) return failure(jpeg.error());
  return EncodedRect{rect, Codec::jpeg, std::move(*jpeg)};
}

}  // namespace vantorel::RegionEncoder
