#include "core/capture/PixelBufferJPEGEncoder.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <new>

#include "core/support/Mutex.h"

namespace vantorel::PixelBufferJPEGEncoder {

namespace {

constexpr int kBytesPerPixel = 4;

// The part of an image the encoder works on: memory, size and row stride.
struct View {
  const std::uint8_t* base;
  int width;
  int height;
  int bytesPerRow;
};

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

struct JPEGMemoryDeleter {
  void operator()(unsigned char* memory) const { tjFree(memory); }
};

// The scaled bitmap of the last downscale, kept for the next one: a fresh multi-megabyte
// allocation costs a page fault per 4 KiB on first touch, over a tenth of the whole encode.
// Concurrent encodes each get their own bitmap; the one given back last is kept.
class ScratchBitmap {
 public:
  explicit ScratchBitmap(std::size_t size) {
    {
      MutexLock hold(lock());
      if (spare() && spareSize() >= size) {
        memory_ = std::move(spare());
        capacity_ = spareSize();
        spareSize() = 0;
      }
    }
    if (!memory_) {
      // Every pixel is written by the scaler, so the bitmap needs no clearing first.
      memory_.reset(new (std::nothrow) std::uint8_t[size]);
      capacity_ = memory_ ? size : 0;
    }
  }
  ~ScratchBitmap() {
    if (!memory_) return;
    MutexLock hold(lock());
    spare() = std::move(memory_);
    spareSize() = capacity_;
  }
  ScratchBitmap(const ScratchBitmap&) = delete;
  ScratchBitmap& operator=(const ScratchBitmap&) = delete;

  std::uint8_t* data() const { return memory_.get(); }

 private:
  static Mutex& lock() {
    static Mutex* mutex = new Mutex();  // outlives static destructors
    return *mutex;
  }
  static std::unique_ptr<std::uint8_t[]>& spare() {
    static auto* memory = new std::unique_ptr<std::uint8_t[]>();
    return *memory;
  }
  static std::size_t& spareSize() {
    static std::size_t size = 0;
    return size;
  }

  std::size_t capacity_ = 0;
  std::unique_ptr<std::uint8_t[]> memory_;
};

// The pixel rectangle `crop` selects inside a width x height image, or nothing when the crop is
// to be ignored (empty, the whole image, or not finite).
std::optional<View> croppedView(const View& full, const Rect& crop) {
  if (!std::isfinite(crop.x) || !std::isfinite(crop.y) || !std::isfinite(crop.width) ||
      !std::isfinite(crop.height)) {
    return std::nullopt;
  }
  const Rect r{crop.minX(), crop.minY(), std::fabs(crop.width), std::fabs(crop.height)};
  const double left = std::max(r.x, 0.0);
  const double top = std::max(r.y, 0.0);
  const double right = std::min(r.x + r.width, static_cast<double>(full.width));
  const double bottom = std::min(r.y + r.height, static_cast<double>(full.height));
  if (right <= left || bottom <= top) return std::nullopt;  // no overlap, or zero size
  const int x0 = static_cast<int>(std::floor(left));
  const int y0 = static_cast<int>(std::floor(top));
  const int x1 = static_cast<int>(std::ceil(right));
  const int y1 = static_cast<int>(std::ceil(bottom));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  if (x0 == 0 && y0 == 0 && x1 == full.width && y1 == full.height) return std::nullopt;
  return View{full.base +
                  static_cast<std::size_t>(y0) * static_cast<std::size_t>(full.bytesPerRow) +
                  static_cast<std::size_t>(x0) * kBytesPerPixel,
              x1 - x0, y1 - y0, full.bytesPerRow};
}

// max(1, scale * length rounded half away from zero); only called with scale < 1.
int scaledLength(double scale, int length) {
  const double scaled = std::round(scale * static_cast<double>(length));
  return scaled >= 1 ? static_cast<int>(scaled) : 1;
}

}  // namespace

int jpegQuality(double quality) {
  if (!(quality > 0)) return 1;
  return static_cast<int>(std::clamp(std::round(quality * 100), 1.0, 100.0));
}

Result<Bytes, JPEGEncodeError> encode(PixelBuffer& buffer, double quality, std::optional<Rect> crop,
                                      double scale) {
  if (buffer.pixelFormat() != PixelBuffer::kFormatBGRA) {
    return failure(JPEGEncodeError::unsupportedPixelFormat(buffer.pixelFormat()));
  }
  if (const std::int32_t status = buffer.lockForReading(); status != 0) {
    return failure(JPEGEncodeError::lockFailed(status));
  }
  const PixelBuffer::ReadUnlock unlockOnExit(buffer);

  const std::uint8_t* base = buffer.baseAddress();
  const int width = buffer.width();
  const int height = buffer.height();
  const std::size_t bytesPerRow = buffer.bytesPerRow();
  if (base == nullptr || width <= 0 || height <= 0)
    return failure(JPEGEncodeError::contextFailed());
  if (width > INT_MAX / kBytesPerPixel ||
      bytesPerRow < static_cast<std::size_t>(width) * kBytesPerPixel ||
      bytesPerRow > static_cast<std::size_t>(INT_MAX)) {
    return failure(JPEGEncodeError::contextFailed());
  }

  View image{base, width, height, static_cast<int>(bytesPerRow)};
  if (crop) {
    if (auto cropped = croppedView(image, *crop)) image = *cropped;
  }

  std::optional<ScratchBitmap> scratch;
  if (scale < 1.0) {
    const int newWidth = scaledLength(scale, image.width);
    const int newHeight = scaledLength(scale, image.height);
    const std::size_t stride = static_cast<std::size_t>(newWidth) * kBytesPerPixel;
    scratch.emplace(stride * static_cast<std::size_t>(newHeight));
    if (!scratch->data()) return failure(JPEGEncodeError::contextFailed());
    // libyuv's "ARGB" is little-endian: bytes blue, green, red, alpha, the buffer's own order.
    if (libyuv::ARGBScale(image.base, image.bytesPerRow, image.width, image.height, scratch->data(),
                          static_cast<int>(stride), newWidth, newHeight, libyuv::kFilterBox) != 0) {
      return failure(JPEGEncodeError::contextFailed());
    }
    image = View{scratch->data(), newWidth, newHeight, static_cast<int>(stride)};
  }

  const std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
  if (!compressor) return failure(JPEGEncodeError::encodeFailed());
  unsigned char* output = nullptr;
  unsigned long outputSize = 0;
  const int status =
      tjCompress2(compressor.get(), image.base, image.width, image.bytesPerRow, image.height,
                  TJPF_BGRX, &output, &outputSize, TJSAMP_420, jpegQuality(quality), 0);
  const std::unique_ptr<unsigned char, JPEGMemoryDeleter> ownedOutput(output);
  if (status != 0 || output == nullptr || outputSize == 0) {
    return failure(JPEGEncodeError::encodeFailed());
  }
  return Bytes(output, output + outputSize);
}

}  // namespace vantorel::PixelBufferJPEGEncoder
