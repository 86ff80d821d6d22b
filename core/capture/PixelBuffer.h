// One captured frame's pixels: a 32-bit BGRA/BGRX image in memory the capture service owns.
//
// The capture service fills a buffer, then hands it on as std::shared_ptr<PixelBuffer>; from then
// on nobody writes to it, and the encoder reads it in place between lockForReading() and
// unlockForReading(). When the last owner lets go, the memory goes back to whoever provided it
// (for example an X shared-memory pool). Thread-safe: locking and the accessors may be used from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace vantorel {

class PixelBuffer {
 public:
  // Four-character codes of the formats a buffer can carry.
  static constexpr std::uint32_t kFormatBGRA = 0x42475241;  // 'BGRA': bytes blue, green, red, alpha
  static constexpr std::uint32_t kFormatRGBA = 0x52474241;  // 'RGBA': only ever rejected

  // A buffer owning freshly allocated, zeroed memory with rows of exactly width * 4 bytes.
  // Returns null when a dimension is not positive or the size overflows.
  static std::shared_ptr<PixelBuffer> allocate(int width, int height,
                                               std::uint32_t pixelFormat = kFormatBGRA);

  // A buffer over memory owned elsewhere. `keepAlive` is held until the buffer is destroyed, so
  // the memory stays valid as long as the buffer does. `bytesPerRow` must be at least width * 4
  // for BGRA; the caller guarantees `height * bytesPerRow` readable bytes at `base`.
  static std::shared_ptr<PixelBuffer> wrap(std::uint8_t* base, int width, int height,
                                           std::size_t bytesPerRow, std::uint32_t pixelFormat,
                                           std::shared_ptr<void> keepAlive);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  std::uint32_t pixelFormat() const { return pixelFormat_; }

  // The first byte of the top row. Read it only while locked; write it only before the buffer is
  // handed on.
  std::uint8_t* baseAddress() const { return base_; }

  // Locks the memory for reading; returns 0 on success, or a non-zero status (then nothing is
  // locked and unlockForReading must not be called). Several readers may hold the lock at once.
  [[nodiscard]] std::int32_t lockForReading();
  void unlockForReading();

  // Unlocks a buffer locked for reading when it goes, on every path: make one right after
  // lockForReading returned 0.
  class ReadUnlock {
   public:
    explicit ReadUnlock(PixelBuffer& buffer) : buffer_(buffer) {}
    ~ReadUnlock() { buffer_.unlockForReading(); }
    ReadUnlock(const ReadUnlock&) = delete;
    ReadUnlock& operator=(const ReadUnlock&) = delete;

   private:
    PixelBuffer& buffer_;
  };

  // Test hook: the status lockForReading returns from now on (0 restores normal locking).
  void setLockStatusForTesting(std::int32_t status) { injectedLockStatus_ = status; }

 private:
  PixelBuffer(std::uint8_t* base, int width, int height, std::size_t bytesPerRow,
              std::uint32_t pixelFormat, std::shared_ptr<void> keepAlive);

  // Constant after construction.
  std::uint8_t* const base_;
  const int width_;
  const int height_;
  const std::size_t bytesPerRow_;
  const std::uint32_t pixelFormat_;
  const std::shared_ptr<void> keepAlive_;

  std::shared_mutex lock_;
  // Read by lockForReading from any thread; set only by tests.
  std::int32_t injectedLockStatus_ = 0;
};

}  // namespace vantorel
