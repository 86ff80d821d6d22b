// The changed area of a frame as cells of a 16-pixel grid, and its merging into a few
// rectangles for the updates stream.
//
// A grid covers one frame of width x height pixels; a cell is marked when any pixel of it is
// part of the region. Cells at the right and bottom edges are cut at the frame's edge, so every
// rectangle the grid gives lies inside the frame and starts on a multiple of 16. A plain value
// (copies are independent); not thread-safe, each owner keeps its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/capture/CaptureGeometry.h"

namespace vantorel {

// A rectangle of whole pixels with a non-negative size.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
  [[nodiscard]] std::int64_t area() const {
    return static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
  }
};

class RegionGrid {
 public:
  static constexpr int kCell = 16;

  // An empty grid of a 0 x 0 frame.
  RegionGrid() = default;
  // An empty grid of a width x height pixel frame (negative sizes count as 0).
  RegionGrid(int width, int height);

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

  // Marks every cell `pixels` touches (clipped to the frame; a rectangle with a coordinate that
  // is not finite, or an empty one, marks nothing).
  void add(const Rect& pixels);
  void addAll();
  // Marks every cell marked in `other`, which must be of the same frame size.
  void unite(const RegionGrid& other);
  // Unmarks the cells `pixels` covers entirely (a cell cut at the frame's edge counts as covered
  // when its part inside the frame is); a cell only partly covered stays marked.
  void subtract(const PixelRect& pixels);
  void clear();

  [[nodiscard]] bool empty() const;
  // The marked cells' pixels (cut at the frame's edges) over the frame's pixels; 0 for a 0 x 0
  // frame.
  [[nodiscard]] double areaFraction() const;

  // The marked cells as at most `maxRects` (at least 1) rectangles, in top-to-bottom order of
  // their first rows. Cells next to each other in a row join into runs, runs of equal extent in
  // consecutive rows into one rectangle; while there are too many, the two whose bounding box
  // adds the least unmarked area are replaced by it. The result covers every marked cell and may
  // cover unmarked ones; rectangles may overlap. Empty when nothing is marked.
  [[nodiscard]] std::vector<PixelRect> rects(std::size_t maxRects) const;

 private:
  [[nodiscard]] PixelRect cellsToPixels(int column, int row, int columns, int rows) const;

  int width_ = 0;
  int height_ = 0;
  int columns_ = 0;
  int rows_ = 0;
  std::vector<std::uint8_t> cells_;  // rows_ x columns_, 1 when marked
};

}  // namespace vantorel
