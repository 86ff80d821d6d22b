// Encodes one rectangle of a captured frame for the updates stream, choosing the codec by the
// rectangle's content: lossless WebP for rectangles of few colours (text, window chrome, flat
// user interface), which then arrive exactly as they are on screen and usually smaller than a
// JPEG, and JPEG for everything else (photographs, video, gradients).
//
// Both formats decode with createImageBitmap in chromium and Firefox. Pure functions over a
// buffer nobody writes to any more; safe from any thread (each call locks the buffer for reading).
#pragma once

#include <cstdint>

#include "core/capture/JPEGEncodeError.h"
#include "core/capture/PixelBuffer.h"
#include "core/capture/RegionGrid.h"
#include "core/support/Bytes.h"
#include "core/support/Result.h"

namespace vantorel::RegionEncoder {

// The codec numbers of the updates stream's rectangle header.
enum class Codec : std::uint8_t { jpeg = 0, png = 1, webpLossless = 2 };

struct EncodedRect {
  PixelRect rect;  // where it goes, in full-frame pixels
  Codec codec = Codec::jpeg;
  Bytes bytes;  // the encoded image, rect.width x rect.height pixels
};

// Up to this many distinct colours a rectangle counts as few-coloured: anti-aliased text on a
// plain background has some tens; a photograph passes it within a few rows.
inline constexpr int kMaxLosslessColours = 256;

// Whether `rect` of `pixels` (BGRX, `bytesPerRow` apart; the rectangle lies inside) has at most
// kMaxLosslessColours distinct colours, ignoring the fourth byte. Stops reading at the first
// colour past the limit.
[[nodiscard]] bool hasFewColours(const std::uint8_t* pixels, std::size_t bytesPerRow,
                                 const PixelRect& rect);

// `rect` (clipped to the buffer; it must not be empty after that) of `buffer` (BGRA/BGRX),
// lossless WebP when it has few colours, else JPEG at `jpegQuality` (0.0 to 1.0). Errors as for
// PixelBufferJPEGEncoder::encode; encodeFailed also when the WebP writer fails or the clipped
// rectangle is empty.
[[nodiscard]] Result<EncodedRect, JPEGEncodeError> encode(PixelBuffer& buffer, PixelRect rect,
                                                          double jpegQuality);

// `rect` of `buffer` as lossless WebP (fastest method), the alpha byte ignored.
[[nodiscard]] Result<Bytes, JPEGEncodeError> encodeLossless(PixelBuffer& buffer,
                                                            const PixelRect& rect);

}  // namespace vantorel::RegionEncoder
