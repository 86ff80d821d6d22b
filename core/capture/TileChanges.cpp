#include "core/capture/TileChanges.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantorel {

namespace {

bool tileDiffers(TileImage a, TileImage b, int x, int y, int width, int height) {
  const std::size_t offset = static_cast<std::size_t>(x) * 4;
  const std::size_t bytes = static_cast<std::size_t>(width) * 4;
  for (int row = y; row < y + height; ++row) {
    const std::uint8_t* pa = a.base + static_cast<std::size_t>(row) * a.bytesPerRow + offset;
    const std::uint8_t* pb = b.base + static_cast<std::size_t>(row) * b.bytesPerRow + offset;
    if (std::memcmp(pa, pb, bytes) != 0) return true;
  }
  return false;
}

}  // namespace

std::vector<Rect> TileChanges::changed(TileImage current, TileImage previous, int width, int height,
                                       const std::vector<Rect>& regions) {
  std::vector<Rect> changes;
  if (width <= 0 || height <= 0 || !current.base || !previous.base) return changes;
  const int columns = (width + kTileSize - 1) / kTileSize;
  const int rows = (height + kTileSize - 1) / kTileSize;
  // Which tiles meet a region.
  std::vector<bool> wanted(static_cast<std::size_t>(columns) * rows, false);
  const Rect frame{0, 0, static_cast<double>(width), static_cast<double>(height)};
  for (const Rect& region : regions) {
    const Rect r =
        Rect{region.minX(), region.minY(), std::fabs(region.width), std::fabs(region.height)}
            .intersection(frame);
    if (r.isEmpty()) continue;
    const int left = static_cast<int>(r.x) / kTileSize;
    const int top = static_cast<int>(r.y) / kTileSize;
    const int right = (static_cast<int>(std::ceil(r.x + r.width)) - 1) / kTileSize;
    const int bottom = (static_cast<int>(std::ceil(r.y + r.height)) - 1) / kTileSize;
    for (int ty = top; ty <= std::min(bottom, rows - 1); ++ty) {
      for (int tx = left; tx <= std::min(right, columns - 1); ++tx) {
        wanted[static_cast<std::size_t>(ty) * columns + tx] = true;
      }
    }
  }
  for (int ty = 0; ty < rows; ++ty) {
    const int y = ty * kTileSize;
    const int tileHeight = std::min(kTileSize, height - y);
    int runStart = -1;  // first column of the current run of changed tiles
    for (int tx = 0; tx <= columns; ++tx) {
      const bool differs = tx < columns && wanted[static_cast<std::size_t>(ty) * columns + tx] &&
                           tileDiffers(current, previous, tx * kTileSize, y,
                                       std::min(kTileSize, width - tx * kTileSize), tileHeight);
      if (differs && runStart < 0) runStart = tx;
      if (!differs && runStart >= 0) {
        const int x = runStart * kTileSize;
        const int right = std::min(width, tx * kTileSize);
        changes.push_back(Rect{static_cast<double>(x), static_cast<double>(y),
                               static_cast<double>(right - x), static_cast<double>(tileHeight)});
        runStart = -1;
      }
    }
  }
  return changes;
}

}  // namespace vantorel
