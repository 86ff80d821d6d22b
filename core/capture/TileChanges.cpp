/*
 * Works in two passes: the first notes which tiles meet a region, the second compares those tiles
 * and folds neighbouring changes into rectangles. Noting the tiles first means that overlapping
 * regions neither compare a tile twice nor report it twice. The area found so far is carried
 * across tile rows and ends the search early.
 */
#include "core/capture/TileChanges.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vantorel {

namespace {

// Each image uses its own row stride, so the two may be padded differently; only the `width`
// pixels themselves are compared, not the padding.
bool rowDiffers(TileImage a, TileImage b, int x, int row, int width) {
  const std::size_t offset = static_cast<std::size_t>(x) * 4;
  return std::memcmp(a.base + static_cast<std::size_t>(row) * a.bytesPerRow + offset,
                     b.base + static_cast<std::size_t>(row) * b.bytesPerRow + offset,
                     static_cast<std::size_t>(width) * 4) != 0;
}

// The rows [first, last] of a tile that differ at its top and bottom, or none.
struct RowSpan {
  int first = -1;
  int last = -1;
  bool empty() const { return first < 0; }
};

// The upward scan stops at `first` at the latest, since that row is known to differ, so a span
// that is not empty has both ends set. Rows between the ends may be equal.
RowSpan changedRows(TileImage a, TileImage b, int x, int y, int width, int height) {
  RowSpan span;
  for (int row = y; row < y + height; ++row) {
    if (rowDiffers(a, b, x, row, width)) {
      span.first = row;
      break;
    }
  }
  if (span.empty()) return span;
  for (int row = y + height - 1; row >= span.first; --row) {
    if (rowDiffers(a, b, x, row, width)) {
      span.last = row;
      break;
    }
  }
  return span;
}

}  // namespace

std::vector<Rect> TileChanges::changed(TileImage current, TileImage previous, int width, int height,
                                       const std::vector<Rect>& regions, double enough) {
  std::vector<Rect> changes;
  if (width <= 0 || height <= 0 || !current.base || !previous.base) return changes;
  const int columns = (width + kTileSize - 1) / kTileSize;
  const int rows = (height + kTileSize - 1) / kTileSize;
  // Which tiles meet a region.
  std::vector<bool> wanted(static_cast<std::size_t>(columns) * rows, false);
  const Rect frame{0, 0, static_cast<double>(width), static_cast<double>(height)};
  for (const Rect& region : regions) {
    // Starting at the smaller edges with absolute sizes also turns a region of negative width or
    // height into a normal one before clipping.
    const Rect r =
        Rect{region.minX(), region.minY(), std::fabs(region.width), std::fabs(region.height)}
            .intersection(frame);
    if (r.isEmpty()) continue;
    const int left = static_cast<int>(r.x) / kTileSize;
    const int top = static_cast<int>(r.y) / kTileSize;
    // The right edge is exclusive: a region ending at 64 stays in tile 63 / 64 = 0, one ending at
    // 64.5 reaches tile 1.
    const int right = (static_cast<int>(std::ceil(r.x + r.width)) - 1) / kTileSize;
    const int bottom = (static_cast<int>(std::ceil(r.y + r.height)) - 1) / kTileSize;
    for (int ty = top; ty <= std::min(bottom, rows - 1); ++ty) {
      for (int tx = left; tx <= std::min(right, columns - 1); ++tx) {
        wanted[static_cast<std::size_t>(ty) * columns + tx] = true;
      }
    }
  }
  double found = 0;
  for (int ty = 0; ty < rows && found < enough; ++ty) {
    const int y = ty * kTileSize;
    const int tileHeight = std::min(kTileSize, height - y);
    int runStart = -1;  // first column of the current run of changed tiles
    RowSpan run;        // the rows the run's tiles changed in
    // The extra step at tx == columns has an empty span, which closes a run that reaches the last
    // tile.
    for (int tx = 0; tx <= columns; ++tx) {
      RowSpan span;
      if (tx < columns && wanted[static_cast<std::size_t>(ty) * columns + tx]) {
        span = changedRows(current, previous, tx * kTileSize, y,
                           std::min(kTileSize, width - tx * kTileSize), tileHeight);
      }
      if (!span.empty()) {
        if (runStart < 0) {
          runStart = tx;
          run = span;
        } else {
          run.first = std::min(run.first, span.first);
          run.last = std::max(run.last, span.last);
        }
      } else if (runStart >= 0) {
        const int x = runStart * kTileSize;
        // In a frame 100 pixels wide, a run of tile 1 alone closes at tx = 2 and becomes 100 - 64
        // = 36 pixels wide, not 64.
        const int right = std::min(width, tx * kTileSize);
        changes.push_back(Rect{static_cast<double>(x), static_cast<double>(run.first),
                               static_cast<double>(right - x),
                               static_cast<double>(run.last - run.first + 1)});
        found += changes.back().area();
        runStart = -1;
        // This leaves only the current tile row; the outer loop's condition then ends the search.
        if (found >= enough) break;
      }
    }
  }
  return changes;
}

}  // namespace vantorel
