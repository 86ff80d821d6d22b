/*
 * Creates pixel buffers over new or borrowed memory and guards reading with a shared lock. Both
 * factories check their arguments and return null on failure, because the constructor stores what
 * it gets unchecked. Either way the memory's owner ends up in keepAlive_, so the pixels live as
 * long as the buffer.
 */
#include "core/capture/PixelBuffer.h"

#include <limits>
#include <new>

namespace vantorel {

PixelBuffer::PixelBuffer(std::uint8_t* base, int width, int height, std::size_t bytesPerRow,
                         std::uint32_t pixelFormat, std::shared_ptr<void> keepAlive)
    : base_(base),
      width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      pixelFormat_(pixelFormat),
      keepAlive_(std::move(keepAlive)) {}

std::shared_ptr<PixelBuffer> PixelBuffer::allocate(int width, int height,
                                                   std::uint32_t pixelFormat) {
  if (width <= 0 || height <= 0) return nullptr;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  // Dividing the limit by rowBytes tests the product for overflow without computing it; rowBytes
  // is at least 4 here.
  if (static_cast<std::size_t>(height) > std::numeric_limits<std::size_t>::max() / rowBytes)
    return nullptr;
  const std::size_t total = rowBytes * static_cast<std::size_t>(height);
  // The nothrow form turns a failed allocation into null, and the trailing parentheses zero the
  // bytes.
  std::shared_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[total]());
  if (!memory) return nullptr;
  // Taken before the move below, which leaves memory empty.
  std::uint8_t* base = memory.get();
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(base, width, height, rowBytes, pixelFormat, std::move(memory)));
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(std::uint8_t* base, int width, int height,
                                               std::size_t bytesPerRow, std::uint32_t pixelFormat,
                                               std::shared_ptr<void> keepAlive) {
  if (base == nullptr || width <= 0 || height <= 0) return nullptr;
  return std::shared_ptr<PixelBuffer>(
      new PixelBuffer(base, width, height, bytesPerRow, pixelFormat, std::move(keepAlive)));
}

// An injected status returns before the mutex is touched, so a failed call leaves no shared lock
// to release.
std::int32_t PixelBuffer::lockForReading() {
  if (injectedLockStatus_ != 0) return injectedLockStatus_;
  lock_.lock_shared();
  return 0;
}

void PixelBuffer::unlockForReading() { lock_.unlock_shared(); }

}  // namespace vantorel
