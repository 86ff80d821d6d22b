/*
 * Cuts JPEG images out of a byte stream, decodes them with TurboJPEG and compares colours with a
 * tolerance. jpegPixel relies on jpegSize to check the point and size its buffer. Each decoding
 * call opens and destroys its own handle, so no state is shared.
 */
#include "tests/support/JPEGProbe.h"

#include <turbojpeg.h>

#include <cstdlib>

namespace vantorel::testing {

std::pair<int, int> jpegSize(std::string_view jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  // Reads the header only, so damaged image data further on goes unnoticed here.
  if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                          &colorspace) != 0) {
    width = height = 0;
  }
  tjDestroy(handle);
  return {width, height};
}

std::array<int, 3> jpegPixel(std::string_view jpeg, int x, int y) {
  const auto [width, height] = jpegSize(jpeg);
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x >= width || y >= height) {
    return {-1, -1, -1};
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  tjhandle handle = tjInitDecompress();
  // Pitch 0 means tightly packed rows, which the offset below relies on.
  const int status = tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                   static_cast<unsigned long>(jpeg.size()), rgb.data(), width, 0,
                                   height, TJPF_RGB, 0);
  tjDestroy(handle);
  if (status != 0) return {-1, -1, -1};
  // For a width of 10, the point (3, 2) starts at byte (2 * 10 + 3) * 3 = 69.
  const unsigned char* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

std::vector<std::string> jpegParts(const std::string& stream) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while ((at = stream.find("\xFF\xD8", at)) != std::string::npos) {
    const std::size_t end = stream.find("\xFF\xD9", at);
    if (end == std::string::npos) break;
    // The end marker is two bytes long: with a start at 10 and an end at 50, 42 bytes are copied
    // and the search goes on at 52. An unfinished last image is dropped.
    parts.push_back(stream.substr(at, end + 2 - at));
    at = end + 2;
  }
  return parts;
}

bool near(const std::array<int, 3>& colour, const std::array<int, 3>& expected, int tolerance) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::abs(colour[i] - expected[i]) > tolerance) return false;
  }
  return true;
}

bool near(const std::array<int, 3>& colour, std::uint32_t rgb, int tolerance) {
  // 0x336699 becomes {51, 102, 153}.
  return near(colour,
              {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
               static_cast<int>(rgb & 0xFF)},
              tolerance);
}

}  // namespace vantorel::testing
