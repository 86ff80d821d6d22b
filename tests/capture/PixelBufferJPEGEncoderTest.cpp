/*
 * Encodes painted pixel buffers to JPEG and decodes the result with libjpeg-turbo, so size, crop,
 * scaling and channel order are judged by the pixels that come out. A typical test allocates or
 * wraps a buffer, fills it with paint(), calls encode(), which returns either bytes or a
 * JPEGEncodeError, and inspects what decode() returns. JPEG is lossy, so colour checks allow a
 * tolerance. The remaining tests cover concurrent use, the quality mapping, and the error for each
 * kind of unusable buffer, with lock failures forced through a test hook.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "core/capture/PixelBufferJPEGEncoder.h"

namespace vantorel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Decoded {
  int width = 0;
  int height = 0;
  // Starts at a value other than 4:2:0, so a header that could not be read does not pass the
  // subsampling check.
  int subsampling = -1;
  std::vector<std::uint8_t> pixels;  // BGRX, or one byte per pixel for grey

  // Relies on rows without padding, as decode() produces them. `bytesPerPixel` must match the
  // decoded format, 4 for BGRX and 1 for grey, and x and y are not checked. The pointer is valid
  // only while `pixels` is unchanged.
  const std::uint8_t* at(int x, int y, int bytesPerPixel) const {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * bytesPerPixel];
  }
};

// Decodes with libjpeg-turbo into BGRX (or grey) pixels.
Decoded decode(const Bytes& jpeg, int pixelFormat = TJPF_BGRX) {
  Decoded out;
  tjhandle handle = tjInitDecompress();
  EXPECT_NE(handle, nullptr);
  int colourspace = 0;
  // The header has to be read first: it supplies the dimensions that size the pixel vector.
  EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height,
                                &out.subsampling, &colourspace),
            0);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * tjPixelSize[pixelFormat]);
  // The 0 after the width is the pitch and means tightly packed rows, which `at` depends on.
  EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), out.pixels.data(), out.width, 0,
                          out.height, pixelFormat, 0),
            0);
  tjDestroy(handle);
  return out;
}

// Fills a buffer pixel by pixel; `colour(x, y)` returns {blue, green, red}.
template <typename Fn>
void paint(PixelBuffer& buffer, Fn colour) {
  // Calls `colour` once per pixel, row by row from the left, so a callable that keeps state, such
  // as the noise generator below, paints the same picture on each run.
  for (int y = 0; y < buffer.height(); ++y) {
    // Steps by bytesPerRow, not width * 4, because rows may end in padding, which is left
    // untouched.
    std::uint8_t* row = buffer.baseAddress() + static_cast<std::size_t>(y) * buffer.bytesPerRow();
    for (int x = 0; x < buffer.width(); ++x) {
      const std::array<std::uint8_t, 3> bgr = colour(x, y);
      row[x * 4 + 0] = bgr[0];
      row[x * 4 + 1] = bgr[1];
      row[x * 4 + 2] = bgr[2];
      row[x * 4 + 3] = 255;
    }
  }
}

TEST(PixelBufferJPEGEncoderTest, OutputHasTheCroppedAndScaledSize) {
  struct Case {
    const char* name;
    int width;
    int height;
    std::optional<Rect> crop;
    double scale;
    int expectedWidth;
    int expectedHeight;
  };
  // Scaled sizes round to nearest with a minimum of 1: 3 * 0.5 = 1.5 gives 2. A fractional crop
  // grows outwards: x runs from 10.4 to 110.6, widened to 10 to 111, which is 101 pixels, and y
  // from 20.6 to 70.7, widened to 20 to 71, which is 51. A crop is then cut to the buffer, so 250
  // to 350 in a width of 300 leaves 50. One that is empty, outside or not finite is ignored and
  // the whole buffer is encoded. Scaling comes after cropping: 1000 x 600 at 0.5 gives 500 x 300.
  const Case cases[] = {
      {"whole buffer", 640, 480, std::nullopt, 1.0, 640, 480},
      {"never enlarges", 640, 480, std::nullopt, 2.0, 640, 480},
      {"half of 2560 x 1600", 2560, 1600, std::nullopt, 0.5, 1280, 800},
      {"1.5 rounds up", 3, 3, std::nullopt, 0.5, 2, 2},
      {"at least one pixel", 100, 100, std::nullopt, 0.001, 1, 1},
      {"a negative scale gives one pixel", 100, 100, std::nullopt, -3.0, 1, 1},
      {"NaN scale does not scale", 100, 80, std::nullopt, kNaN, 100, 80},
      {"a 1 x 1 buffer", 1, 1, std::nullopt, 1.0, 1, 1},
      {"a 1 x 1 buffer scaled", 1, 1, std::nullopt, 0.5, 1, 1},
      {"crop equal to the buffer", 300, 200, Rect{0, 0, 300, 200}, 1.0, 300, 200},
      {"crop outside the buffer", 300, 200, Rect{400, 300, 50, 50}, 1.0, 300, 200},
      {"crop touching the right edge", 300, 200, Rect{300, 0, 50, 50}, 1.0, 300, 200},
      {"crop of zero width", 300, 200, Rect{10, 10, 0, 50}, 1.0, 300, 200},
      {"crop with NaN", 300, 200, Rect{kNaN, 0, 50, 50}, 1.0, 300, 200},
      {"crop with infinity", 300, 200, Rect{0, 0, std::numeric_limits<double>::infinity(), 50}, 1.0,
       300, 200},
      {"fractional crop widened to whole pixels", 400, 300, Rect{10.4, 20.6, 100.2, 50.1}, 1.0, 101,
       51},
      {"crop beyond the right edge", 300, 200, Rect{250, 10, 100, 100}, 1.0, 50, 100},
      {"crop beyond the top-left", 300, 200, Rect{-20, -30, 120, 130}, 1.0, 100, 100},
      {"negative crop size normalised", 300, 200, Rect{110, 120, -100, -100}, 1.0, 100, 100},
      {"crop then scale", 1600, 1000, Rect{100, 50, 1000, 600}, 0.5, 500, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = PixelBuffer::allocate(c.width, c.height);
    ASSERT_TRUE(buffer);
    // The casts wrap at 256, which is harmless here because this test looks at the dimensions and
    // subsampling, not at the colours.
    paint(*buffer, [](int x, int y) {
      return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                         128};
    });
    auto jpeg = PixelBufferJPEGEncoder::encode(*buffer, 0.8, c.crop, c.scale);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().description();
    const Decoded decoded = decode(*jpeg);
    EXPECT_EQ(decoded.width, c.expectedWidth);
    EXPECT_EQ(decoded.height, c.expectedHeight);
    EXPECT_EQ(decoded.subsampling, TJSAMP_420);
  }
}

TEST(PixelBufferJPEGEncoderTest, CropStartsAtTheRoundedDownOrigin) {
  // Black exactly on the pixels (10, 20, 101, 51), white around them: any pixel of the output
  // that came from outside would be bright.
  auto buffer = PixelBuffer::allocate(400, 300);
  ASSERT_TRUE(buffer);
  paint(*buffer, [](int x, int y) {
    // Upper bounds are exclusive: 10 + 101 = 111 and 20 + 51 = 71.
    const bool inside = x >= 10 && x < 111 && y >= 20 && y < 71;
    const std::uint8_t v = inside ? 0 : 255;
    return std::array<std::uint8_t, 3>{v, v, v};
  });
  auto jpeg = PixelBufferJPEGEncoder::encode(*buffer, 0.95, Rect{10.4, 20.6, 100.2, 50.1}, 1.0);
  ASSERT_TRUE(jpeg.has_value());
  const Decoded grey = decode(*jpeg, TJPF_GRAY);
  ASSERT_EQ(grey.width, 101);
  ASSERT_EQ(grey.height, 51);
  int brightest = 0;
  for (std::uint8_t v : grey.pixels) brightest = std::max<int>(brightest, v);
  // Leaves room for JPEG loss around black, while a row or column taken from the white surround
  // would be close to 255.
  EXPECT_LT(brightest, 40);
}

TEST(PixelBufferJPEGEncoderTest, KeepsTheColourOrderOnEveryPath) {
  // Four quadrants: blue, green, red, white, written as BGRA bytes in rows with padding.
  constexpr int kWidth = 64;
  constexpr int kHeight = 64;
  // 64 * 4 + 40 = 296 bytes per row, so code that assumed rows of 256 bytes would drift into the
  // padding and shear the picture.
  constexpr std::size_t kStride = kWidth * 4 + 40;
  auto memory = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[kStride * kHeight]);
  std::memset(memory.get(), 0x7f, kStride * kHeight);  // padding that must never show
  auto buffer =
      PixelBuffer::wrap(memory.get(), kWidth, kHeight, kStride, PixelBuffer::kFormatBGRA, memory);
  ASSERT_TRUE(buffer);
  using BGR = std::array<std::uint8_t, 3>;
  auto quadrant = [](int x, int y) {
    static constexpr BGR colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    // The lower half adds 2 and the right half adds 1: top left is blue, top right green, bottom
    // left red, bottom right white. Swapping blue and red anywhere in the encoder would exchange
    // two quadrants.
    return colours[(y >= kHeight / 2 ? 2 : 0) + (x >= kWidth / 2 ? 1 : 0)];
  };
  paint(*buffer, quadrant);

  struct Path {
    const char* name;
    std::optional<Rect> crop;
    double scale;
  };
  // Cropping, scaling, both and neither are each tried, since a channel mix-up could affect one
  // combination alone. The crop covers 16 to 48 on both axes and is centred on 32, so it still
  // contains a part of all four quadrants.
  const Path paths[] = {
      {"in place", std::nullopt, 1.0},
      {"scaled", std::nullopt, 0.5},
      {"cropped", Rect{16, 16, 32, 32}, 1.0},
      {"cropped and scaled", Rect{16, 16, 32, 32}, 0.5},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    auto jpeg = PixelBufferJPEGEncoder::encode(*buffer, 0.95, path.crop, path.scale);
    ASSERT_TRUE(jpeg.has_value());
    const Decoded decoded = decode(*jpeg);
    // Source pixels per output pixel. For the cropped and scaled case that is 32 / 16 = 2.
    const double fx = static_cast<double>(path.crop ? path.crop->width : kWidth) / decoded.width;
    const double fy = static_cast<double>(path.crop ? path.crop->height : kHeight) / decoded.height;
    const int ox = path.crop ? static_cast<int>(path.crop->x) : 0;
    const int oy = path.crop ? static_cast<int>(path.crop->y) : 0;
    // The centre of each quadrant, in output pixels.
    for (auto [sx, sy] : {std::pair{8, 8}, {56, 8}, {8, 56}, {56, 56}}) {
      // Positions 8 and 56 lie outside the crop, so they move to 20 and 44, in the same quadrants.
      // With crop and scale, 44 becomes (44 - 16) / 2 = 14 in the output. The points keep clear of
      // the borders between quadrants, where 4:2:0 chroma blends neighbouring colours.
      if (path.crop) sx = sx < 32 ? 20 : 44, sy = sy < 32 ? 20 : 44;
      const int x = static_cast<int>((sx - ox) / fx);
      const int y = static_cast<int>((sy - oy) / fy);
      const BGR expected = quadrant(sx, sy);
      const std::uint8_t* got = decoded.at(x, y, 4);
      SCOPED_TRACE("at " + std::to_string(sx) + "," + std::to_string(sy));
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(got[channel], expected[channel], 24) << "channel " << channel;
      }
    }
  }
}

TEST(PixelBufferJPEGEncoderTest, ConcurrentScaledEncodesAreIndependent) {
  // Threads scaling buffers of different sizes at once each get their own scaled bitmap.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // Sides are 64, 160, 256 and 352 with greys 40, 80, 120 and 160, so a bitmap shared between
      // threads would show up as a wrong size or a wrong shade.
      const int side = 64 + 96 * t;
      auto buffer = PixelBuffer::allocate(side, side);
      const std::uint8_t grey = static_cast<std::uint8_t>(40 * (t + 1));
      paint(*buffer, [&](int, int) { return std::array<std::uint8_t, 3>{grey, grey, grey}; });
      for (int i = 0; i < 20; ++i) {
        auto jpeg = PixelBufferJPEGEncoder::encode(*buffer, 0.9, std::nullopt, 0.5);
        if (!jpeg) {
          ++failures;
          continue;
        }
        const Decoded decoded = decode(*jpeg, TJPF_GRAY);
        // The size is compared first, so a decode that yielded no pixels counts as a failure
        // before the middle pixel is read.
        if (decoded.width != side / 2 || decoded.height != side / 2 ||
            std::abs(decoded.pixels[decoded.pixels.size() / 2] - grey) > 4) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(PixelBufferJPEGEncoderTest, HigherQualityGivesLargerFiles) {
  auto buffer = PixelBuffer::allocate(256, 256);
  ASSERT_TRUE(buffer);
  unsigned seed = 1;
  paint(*buffer, [&](int, int) {
    // Noise from a fixed seed; the unsigned arithmetic wraps by definition. A flat picture would
    // compress to almost nothing at either quality and leave no clear difference to measure.
    seed = seed * 1103515245 + 12345;
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(seed >> 16),
                                       static_cast<std::uint8_t>(seed >> 8),
                                       static_cast<std::uint8_t>(seed >> 24)};
  });
  auto low = PixelBufferJPEGEncoder::encode(*buffer, 0.2);
  auto high = PixelBufferJPEGEncoder::encode(*buffer, 0.92);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size() * 2, high->size());
}

TEST(PixelBufferJPEGEncoderTest, MapsQualityOntoOneToHundred) {
  // Results stay within 1 to 100, the range libjpeg-turbo accepts. NaN must be caught before the
  // conversion, because converting it to an int is undefined.
  const std::pair<double, int> cases[] = {{0.0, 1},   {0.005, 1}, {0.5, 50}, {0.7, 70}, {0.92, 92},
                                          {1.0, 100}, {1.5, 100}, {-1.0, 1}, {kNaN, 1}};
  for (auto [quality, expected] : cases) {
    EXPECT_EQ(PixelBufferJPEGEncoder::jpegQuality(quality), expected) << quality;
  }
}

TEST(PixelBufferJPEGEncoderTest, RejectsBadBuffers) {
  auto rgba = PixelBuffer::allocate(8, 8, PixelBuffer::kFormatRGBA);
  rgba->setLockStatusForTesting(-6);  // locking would fail, so an answer about the format
                                      // shows that nothing was locked
  auto locked = PixelBuffer::allocate(8, 8);
  locked->setLockStatusForTesting(-6661);
  auto memory = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[8 * 8 * 4]());
  // Eight pixels of 4 bytes need 32 bytes per row, and these rows have only 16.
  auto shortRows = PixelBuffer::wrap(memory.get(), 8, 8, 16, PixelBuffer::kFormatBGRA, memory);
  // Beyond libjpeg's limit of 65500 pixels a side. Unscaled, the JPEG step refuses it; at 0.5 the
  // output would be 32768 wide and fit, but the scaler refuses the source first, hence the two
  // different errors below.
  auto tooWide = PixelBuffer::allocate(65535, 2);
  ASSERT_TRUE(rgba && locked && shortRows && tooWide);
  struct Case {
    const char* name;
    PixelBuffer& buffer;
    double scale;
    JPEGEncodeError expected;
  };
  const Case cases[] = {
      {"another pixel format", *rgba, 1.0, JPEGEncodeError::unsupportedPixelFormat(0x52474241)},
      {"the lock fails", *locked, 1.0, JPEGEncodeError::lockFailed(-6661)},
      {"rows shorter than the width", *shortRows, 1.0, JPEGEncodeError::contextFailed()},
      {"wider than JPEG allows", *tooWide, 1.0, JPEGEncodeError::encodeFailed()},
      {"too wide for the scaler", *tooWide, 0.5, JPEGEncodeError::contextFailed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = PixelBufferJPEGEncoder::encode(c.buffer, 0.9, std::nullopt, c.scale);
    // Has to stop the test on success, because there would be no error to read on the next line.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << result.error().description();
  }
  // A buffer whose lock works again encodes normally.
  locked->setLockStatusForTesting(0);
  EXPECT_TRUE(PixelBufferJPEGEncoder::encode(*locked, 0.9).has_value());
  // The widest buffer the scaler takes still encodes after scaling down.
  auto wide = PixelBuffer::allocate(32768, 2);
  // 32768 * 0.25 = 8192, the width expected after decoding.
  ASSERT_TRUE(wide);
  auto scaled = PixelBufferJPEGEncoder::encode(*wide, 0.9, std::nullopt, 0.25);
  ASSERT_TRUE(scaled.has_value()) << scaled.error().description();
  EXPECT_EQ(decode(*scaled).width, 8192);
}

TEST(PixelBufferJPEGEncoderTest, DescribesErrors) {
  // The format code is printed in decimal: 0x52474241 is 1380401729. Errors without a value have
  // no parentheses.
  const std::pair<JPEGEncodeError, const char*> cases[] = {
      {JPEGEncodeError::unsupportedPixelFormat(0x52474241), "unsupportedPixelFormat(1380401729)"},
      {JPEGEncodeError::lockFailed(-6661), "lockFailed(-6661)"},
      {JPEGEncodeError::contextFailed(), "contextFailed"},
      {JPEGEncodeError::encodeFailed(), "encodeFailed"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

}  // namespace
}  // namespace vantorel
