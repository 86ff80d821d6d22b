// Reading what a test received: the JPEG parts of a stretch of the multipart stream, a JPEG's
// size and the colour of one of its pixels. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::testing {

// Width and height of a JPEG; 0 x 0 when it does not decode.
std::pair<int, int> jpegSize(std::string_view jpeg);

// The decoded colour at (x, y) as {r, g, b}; {-1, -1, -1} when it does not decode or the point
// lies outside.
std::array<int, 3> jpegPixel(std::string_view jpeg, int x, int y);

// The complete JPEG images (from FF D8 to FF D9) in a stretch of the multipart stream, in order.
std::vector<std::string> jpegParts(const std::string& stream);

// Whether every channel of `colour` is within `tolerance` of `expected` (JPEG is lossy).
bool near(const std::array<int, 3>& colour, const std::array<int, 3>& expected, int tolerance = 24);

// The same for an expected colour written 0xRRGGBB.
bool near(const std::array<int, 3>& colour, std::uint32_t rgb, int tolerance = 12);

}  // namespace vantorel::testing
