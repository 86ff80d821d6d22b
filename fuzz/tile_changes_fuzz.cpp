// The tile compare that finds what changed on desktops without damage, against frames that
// differ wherever the input says, searched within arbitrary regions.
//
// Input: the frame's width and height (one byte each, 1 to 256 pixels), the padding at the end
// of each row of the two frames (one byte each), how much change is enough (one byte; 0 for
// all of it), the number of regions (one byte, up to 8) and each region as x, y, width and
// height in quarter pixels (signed 16-bit numbers, a negative size spanning back from its corner;
// a set top bit of the count makes the first region's width not a number), then changes of five
// bytes each (x, y, width, height, value) painted into the current frame.
//
// Checked: every rectangle lies inside the frame and holds a changed pixel in its top row and in
// its bottom row; searched in full, every changed pixel in a tile that meets a region is inside
// a rectangle; with `enough`, a search that stopped early found at least that much.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/capture/TileChanges.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::check;
using vantorel::Rect;
using vantorel::TileChanges;
using vantorel::TileImage;

constexpr int kTile = TileChanges::kTileSize;

// One frame of 4-byte pixels with `padding` pixels of slack after each row.
struct Frame {
  int width;
  int height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;

  Frame(int w, int h, int padding)
      : width(w),
        height(h),
        stride(static_cast<std::size_t>(w + padding) * 4),
        bytes(stride * static_cast<std::size_t>(h)) {}

  std::uint8_t* pixel(int x, int y) {
    return bytes.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  }
  [[nodiscard]] TileImage image() const { return TileImage{bytes.data(), stride}; }
};

bool differs(Frame& a, Frame& b, int x, int y) {
  return !std::equal(a.pixel(x, y), a.pixel(x, y) + 4, b.pixel(x, y));
}

// Whether the tile at pixel (x, y) meets one of the regions, as the compare is told to look.
bool tileWanted(const std::vector<Rect>& regions, int width, int height, int x, int y) {
  const int tileLeft = x / kTile * kTile;
  const int tileTop = y / kTile * kTile;
  const Rect tile{static_cast<double>(tileLeft), static_cast<double>(tileTop),
                  static_cast<double>(std::min(kTile, width - tileLeft)),
                  static_cast<double>(std::min(kTile, height - tileTop))};
  const Rect frame{0, 0, static_cast<double>(width), static_cast<double>(height)};
  return std::any_of(regions.begin(), regions.end(), [&](const Rect& region) {
    const Rect inside =
        Rect{region.minX(), region.minY(), std::fabs(region.width), std::fabs(region.height)}
            .intersection(frame);
    return !inside.isEmpty() && !inside.intersection(tile).isEmpty();
  });
}

bool inside(const std::vector<Rect>& rects, int x, int y) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const Rect& r) { return r.contains(x + 0.5, y + 0.5); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const int width = input.byte() + 1;
  const int height = input.byte() + 1;
  Frame previous(width, height, input.byte() % 8);
  Frame current(width, height, input.byte() % 8);
  const std::uint8_t enoughByte = input.byte();
  const double enough =
      enoughByte == 0 ? std::numeric_limits<double>::infinity() : enoughByte * 64.0;
  const std::uint8_t regionByte = input.byte();
  std::vector<Rect> regions;
  for (int i = 0; i < regionByte % 9; ++i) {
    Rect region{input.signedWord() / 4.0, input.signedWord() / 4.0, input.signedWord() / 4.0,
                input.signedWord() / 4.0};
    if (i == 0 && (regionByte & 0x80)) region.width = std::numeric_limits<double>::quiet_NaN();
    regions.push_back(region);
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 4; ++c) {
        *(previous.pixel(x, y) + c) = static_cast<std::uint8_t>(x * 7 + y * 13 + c);
      }
    }
  }
  // The same pixels, but the rows' slack differs between the frames: it must never count as a
  // change.
  std::fill(current.bytes.begin(), current.bytes.end(), 0x5a);
  for (int y = 0; y < height; ++y) {
    std::copy_n(previous.pixel(0, y), width * 4, current.pixel(0, y));
  }
  while (input.has(5)) {
    const int x = input.byte() % width;
    const int y = input.byte() % height;
    const int w = input.byte() % 32 + 1;
    const int h = input.byte() % 32 + 1;
    const std::uint8_t value = input.byte();
    for (int row = y; row < std::min(height, y + h); ++row) {
      for (int column = x; column < std::min(width, x + w); ++column) {
        *(current.pixel(column, row) + (value & 3)) ^= static_cast<std::uint8_t>(value | 1);
      }
    }
  }

  const std::vector<Rect> changes =
      TileChanges::changed(current.image(), previous.image(), width, height, regions, enough);
  double found = 0;
  for (const Rect& r : changes) {
    check(r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0);
    check(r.x + r.width <= width && r.y + r.height <= height);
    check(static_cast<int>(r.x) % kTile == 0);
    check(r.x + r.width == width || static_cast<int>(r.x + r.width) % kTile == 0);
    const int left = static_cast<int>(r.x);
    const int right = static_cast<int>(r.x + r.width);
    const int top = static_cast<int>(r.y);
    const int bottom = static_cast<int>(r.y + r.height) - 1;
    bool topChanged = false;
    bool bottomChanged = false;
    for (int x = left; x < right; ++x) {
      topChanged = topChanged || differs(current, previous, x, top);
      bottomChanged = bottomChanged || differs(current, previous, x, bottom);
    }
    check(topChanged && bottomChanged);
    found += r.area();
  }
  if (found >= enough) return 0;  // stopped early: what it found is enough
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (differs(current, previous, x, y) && tileWanted(regions, width, height, x, y)) {
        check(inside(changes, x, y));
      }
    }
  }
  return 0;
}
