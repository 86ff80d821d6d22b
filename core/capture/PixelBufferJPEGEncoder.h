// Turns one captured frame into the bytes of one JPEG image, optionally cut to a rectangle and
// scaled down first.
//
// The full-size path reads the buffer's memory in place (no copy of the pixels); a downscale uses
// one scratch bitmap of the scaled size, which is kept after the call for the next downscale (only
// the most recently used one is kept). Output is baseline JPEG with 4:2:0 chroma subsampling.
// Thread-safe: concurrent calls on different buffers (or the same buffer) are independent.
#pragma once

#include <optional>

#include "core/capture/CaptureGeometry.h"
#include "core/capture/JPEGEncodeError.h"
#include "core/capture/PixelBuffer.h"
#include "core/support/Bytes.h"
#include "core/support/Result.h"

namespace vantorel::PixelBufferJPEGEncoder {

// Encodes `buffer` (which must be BGRA/BGRX) at `quality` 0.0 (smallest) to 1.0 (best), mapped
// onto the JPEG library's 1..100 (rounded; values outside are clamped, NaN counts as 0.0).
//
// `crop`, in buffer pixels from the top-left, is first normalised (negative sizes flipped),
// intersected with the buffer and widened to whole pixels (left/top rounded down, right/bottom
// up). It is ignored when the result is empty or is the whole buffer, or when any coordinate is
// not finite.
//
// `scale` < 1.0 shrinks the (cropped) image to max(1, round(scale * size)) in each dimension with
// a box filter; 1.0 or more, or NaN, keeps the size (the encoder never enlarges).
//
// Errors, in the order checked: unsupportedPixelFormat when the format is not BGRA (the buffer is
// not locked); lockFailed when locking returns a non-zero status; contextFailed when the buffer
// has no memory, rows shorter than width * 4, a row stride beyond what the libraries take, or
// the scaled bitmap cannot be made; encodeFailed when the JPEG writer fails (for example, images
// wider or taller than 65500 pixels). The buffer is unlocked on every path after a lock.
[[nodiscard]] Result<Bytes, JPEGEncodeError> encode(PixelBuffer& buffer, double quality,
                                                    std::optional<Rect> crop = std::nullopt,
                                                    double scale = 1.0);

// The JPEG quality (1..100) that `quality` (0.0..1.0) maps onto.
int jpegQuality(double quality);

}  // namespace vantorel::PixelBufferJPEGEncoder
