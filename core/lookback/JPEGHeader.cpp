/*
 * Asks libjpeg-turbo for the header fields alone and reduces its colour spaces to the three models
 * callers distinguish.
 */
#include "core/lookback/JPEGHeader.h"

#include <turbojpeg.h>

namespace vantorel {

std::optional<JPEGHeader> JPEGHeader::read(const Bytes& jpeg) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = TJCS_RGB;
  const int failed =
      tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width,
                          &height, &subsampling, &colorspace);
  // Released before the result is examined, so the failure return below cannot leak the handle.
  tjDestroy(handle);
  if (failed != 0 || width <= 0 || height <= 0) return std::nullopt;
  // YCbCr, the usual JPEG colour space, also stays rgb here.
  Colour colour = Colour::rgb;
  if (colorspace == TJCS_GRAY) colour = Colour::gray;
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) colour = Colour::cmyk;
  return JPEGHeader{width, height, colour};
}

}  // namespace vantorel
