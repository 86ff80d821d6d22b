/*
 * Exercises the region encoder on small synthetic pixel buffers and checks which codec it picks,
 * what it writes and how it treats the rectangle it is given. A buffer with three grey levels must
 * come back as lossless WebP that decodes to the source pixels, while one with many colours must
 * become a JPEG. The colour limit behind that choice is also probed directly, at 256 colours and
 * just above. The last test covers rectangles that lie partly or wholly outside the buffer.
 */
#include <gtest/gtest.h>
#include <webp/decode.h>

#include <cstring>

#include "core/capture/RegionEncoder.h"

namespace vantorel {
namespace {

// A 64 x 48 BGRX buffer: a light background with dark "glyph" strokes and a grey edge, or, when
// `photo`, every pixel its own colour. The fourth byte is left 0, as X servers deliver it.
std::shared_ptr<PixelBuffer> sample(bool photo) {
  auto buffer = PixelBuffer::allocate(64, 48);
  std::uint8_t* p = buffer->baseAddress();
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* px = p + y * buffer->bytesPerRow() + x * 4;
      if (photo) {
        px[0] = static_cast<std::uint8_t>(x * 4 + y);
        px[1] = static_cast<std::uint8_t>(y * 5 + x * 3);
        px[2] = static_cast<std::uint8_t>((x * y) & 0xff);
      } else {
        const bool stroke = (x % 7 == 2 && y > 10 && y < 30) || (y == 20 && x > 5 && x < 50);
        const std::uint8_t v = stroke ? 0x20 : (x == 0 ? 0x80 : 0xf4);
        px[0] = px[1] = px[2] = v;
      }
      px[3] = 0;
    }
  }
  return buffer;
}

TEST(RegionEncoderTest, FewColoursGoLosslessAndDecodeToTheSamePixels) {
  auto buffer = sample(false);
  // The origin is off zero in both axes, so an encoder that ignored x, y or the row stride would
  // return the wrong pixels.
  const PixelRect rect{8, 4, 40, 30};
  auto encoded = RegionEncoder::encode(*buffer, rect, 0.92);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->codec, RegionEncoder::Codec::webpLossless);
  EXPECT_EQ(encoded->rect, rect);
  int width = 0;
  int height = 0;
  std::uint8_t* decoded =
      WebPDecodeBGRA(encoded->bytes.data(), encoded->bytes.size(), &width, &height);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(width, 40);
  ASSERT_EQ(height, 30);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* want =
          buffer->baseAddress() + (y + 4) * buffer->bytesPerRow() + (x + 8) * 4;
      const std::uint8_t* got = decoded + (y * width + x) * 4;
      // Three bytes are compared because the fourth differs by design: 0 in the source, 255 once
      // decoded.
      ASSERT_EQ(std::memcmp(want, got, 3), 0) << x << "," << y;
      ASSERT_EQ(got[3], 255) << "opaque, whatever the capture's fourth byte";
    }
  }
  WebPFree(decoded);
}

TEST(RegionEncoderTest, ManyColoursGoAsJPEG) {
  auto buffer = sample(true);
  auto encoded = RegionEncoder::encode(*buffer, PixelRect{0, 0, 64, 48}, 0.92);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->codec, RegionEncoder::Codec::jpeg);
  // Stops the test before the two index reads below if the output is too short. 0xFF 0xD8 is the
  // marker that starts a JPEG stream.
  ASSERT_GE(encoded->bytes.size(), 2u);
  EXPECT_EQ(encoded->bytes[0], 0xFF);
  EXPECT_EQ(encoded->bytes[1], 0xD8);
}

TEST(RegionEncoderTest, TheColourCountStopsAtTheLimit) {
  auto buffer = PixelBuffer::allocate(32, 16);
  for (int i = 0; i < 32 * 16; ++i) {
    std::uint8_t* px = buffer->baseAddress() + i * 4;
    // The low byte of i goes into one channel and the rest into the next, so pixel 256 becomes (0,
    // 1) and differs from pixel 0. Eight rows of 32 pixels hold 256 colours, and the ninth brings
    // the count to 288.
    px[0] = static_cast<std::uint8_t>(i);
    px[1] = static_cast<std::uint8_t>(i >> 8);
  }
  // 512 distinct colours in all; the first 256 are exactly at the limit.
  EXPECT_TRUE(RegionEncoder::hasFewColours(buffer->baseAddress(), buffer->bytesPerRow(),
                                           PixelRect{0, 0, 32, 8}));
  EXPECT_FALSE(RegionEncoder::hasFewColours(buffer->baseAddress(), buffer->bytesPerRow(),
                                            PixelRect{0, 0, 32, 9}));
}

TEST(RegionEncoderTest, ARectangleOutsideTheBufferIsAnError) {
  auto buffer = sample(false);
  // x = 64 is the first column past the right edge, so nothing is left after clipping.
  EXPECT_FALSE(RegionEncoder::encode(*buffer, PixelRect{64, 0, 10, 10}, 0.9).has_value());
  // Columns 60 to 69 are cut at 64 and rows 40 to 49 at 48, which leaves 4 x 8. The result must
  // report this clipped rectangle, not the one asked for.
  auto clipped = RegionEncoder::encode(*buffer, PixelRect{60, 40, 10, 10}, 0.9);
  ASSERT_TRUE(clipped.has_value());
  EXPECT_EQ(clipped->rect, (PixelRect{60, 40, 4, 8}));
}

}  // namespace
}  // namespace vantorel
