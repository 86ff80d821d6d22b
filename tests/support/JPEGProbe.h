// Looking into JPEG frames in tests: their size and the decoded colour of one pixel.
// Pure functions; thread-safe.
#pragma once

#include <turbojpeg.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantorel::testing {

// Width and height of a JPEG; 0 x 0 when it does not decode.
inline std::pair<int, int> jpegSize(const std::uint8_t* jpeg, std::size_t size) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, jpeg, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0) {
    width = height = 0;
  }
  tjDestroy(handle);
  return {width, height};
}

// The decoded colour at (x, y) as {r, g, b}; {-1, -1, -1} when it does not decode.
inline std::array<int, 3> jpegPixel(const std::uint8_t* jpeg, std::size_t size, int x, int y) {
  const auto [width, height] = jpegSize(jpeg, size);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  tjhandle handle = tjInitDecompress();
  const int status = tjDecompress2(handle, jpeg, static_cast<unsigned long>(size), rgb.data(),
                                   width, 0, height, TJPF_RGB, 0);
  tjDestroy(handle);
  if (width == 0 || status != 0 || x >= width || y >= height) return {-1, -1, -1};
  const unsigned char* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  return {p[0], p[1], p[2]};
}

// True when `colour` is within `tolerance` of 0xRRGGBB in every channel.
inline bool near(const std::array<int, 3>& colour, std::uint32_t rgb, int tolerance = 12) {
  const int expected[3] = {static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                           static_cast<int>(rgb & 0xFF)};
  for (int i = 0; i < 3; ++i) {
    if (colour[i] < expected[i] - tolerance || colour[i] > expected[i] + tolerance) return false;
  }
  return true;
}

}  // namespace vantorel::testing
