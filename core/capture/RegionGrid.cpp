/*
 * Keeps one byte per cell, row after row, and turns the marked cells into a short list of pixel
 * rectangles. Marking and unmarking write the same array that the const methods read. Pixel edges
 * are rounded outward when marking and inward when unmarking, so rounding alone does not drop a
 * changed pixel. The longest path is the rectangle list: runs are built row by row, joined by
 * bands when there are very many, merged pair by pair down to the limit, and only then converted
 * from cells to pixels.
 */
#include "core/capture/RegionGrid.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantorel {

namespace {

// Rectangles in cells while they are merged.
struct CellRect {
  int column = 0;
  int row = 0;
  int columns = 0;
  int rows = 0;

  [[nodiscard]] int right() const { return column + columns; }
  [[nodiscard]] int bottom() const { return row + rows; }
  [[nodiscard]] std::int64_t area() const {
    return static_cast<std::int64_t>(columns) * static_cast<std::int64_t>(rows);
  }
};

// The box contains both inputs completely, so replacing a pair by it keeps every marked cell
// covered through any number of merges.
CellRect boundingBox(const CellRect& a, const CellRect& b) {
  const int column = std::min(a.column, b.column);
  const int row = std::min(a.row, b.row);
  return CellRect{column, row, std::max(a.right(), b.right()) - column,
                  std::max(a.bottom(), b.bottom()) - row};
}

// Past this many rectangles the pairwise merge would cost too much: the rectangles of each band
// of kBandRows cell rows are first joined into their bounding box.
constexpr std::size_t kMaxPairwise = 48;
constexpr int kBandRows = 4;

// A rectangle belongs to the band of its first row, however far down it reaches: first rows 4 to 7
// share band 1. The box of two members starts at the smaller of their first rows, which lies in
// the same band, so the lookup by `b.row` stays valid while the boxes grow.
std::vector<CellRect> joinBands(const std::vector<CellRect>& rects) {
  std::vector<CellRect> bands;
  for (const CellRect& rect : rects) {
    const int band = rect.row / kBandRows;
    auto found = std::find_if(bands.begin(), bands.end(),
                              [&](const CellRect& b) { return b.row / kBandRows == band; });
    if (found == bands.end()) {
      bands.push_back(rect);
    } else {
      *found = boundingBox(*found, rect);
    }
  }
  return bands;
}

// Replaces the pair whose bounding box adds the least area until at most `maxRects` are left.
void mergeDown(std::vector<CellRect>& rects, std::size_t maxRects) {
  // Each pass removes one rectangle, so the loop ends. `maxRects` must be at least 1, which
  // guarantees that a pair exists here; rects() sees to that.
  while (rects.size() > maxRects) {
    std::size_t bestA = 0;
    std::size_t bestB = 1;
    std::int64_t bestCost = std::numeric_limits<std::int64_t>::max();
    for (std::size_t a = 0; a < rects.size(); ++a) {
      for (std::size_t b = a + 1; b < rects.size(); ++b) {
        // Two single cells with one cell between them cost 3 - 1 - 1 = 1, and two side by side
        // cost 0. Overlapping rectangles can give a negative cost and are then preferred. On equal
        // costs the pair found first stays.
        const std::int64_t cost =
            boundingBox(rects[a], rects[b]).area() - rects[a].area() - rects[b].area();
        if (cost < bestCost) {
          bestCost = cost;
          bestA = a;
          bestB = b;
        }
      }
    }
    rects[bestA] = boundingBox(rects[bestA], rects[bestB]);
    // bestB is greater than bestA, so erasing it does not shift the slot that has just received
    // the box.
    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(bestB));
  }
}

}  // namespace

// Sizes round up to whole cells: a height of 1080 gives 1095 / 16 = 68 rows, the last one 8 pixels
// high. The members initialize in the order of their declaration, so the sizes must stay declared
// before the cell counts, and those before `cells_`.
RegionGrid::RegionGrid(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      columns_((width_ + kCell - 1) / kCell),
      rows_((height_ + kCell - 1) / kCell),
      cells_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), 0) {}

void RegionGrid::add(const Rect& pixels) {
  if (!std::isfinite(pixels.x) || !std::isfinite(pixels.y) || !std::isfinite(pixels.width) ||
      !std::isfinite(pixels.height)) {
    return;
  }
  // Clipped while still in double precision, so that the conversions to int below stay in range
  // even for huge coordinates.
  const double left = std::max(pixels.minX(), 0.0);
  const double top = std::max(pixels.minY(), 0.0);
  const double right = std::min(pixels.maxX(), static_cast<double>(width_));
  const double bottom = std::min(pixels.maxY(), static_cast<double>(height_));
  if (!(right > left) || !(bottom > top)) return;
  const int firstColumn = static_cast<int>(left) / kCell;
  const int firstRow = static_cast<int>(top) / kCell;
  // The right edge is exclusive: 32 ends in column 31 / 16 = 1, while 32.5 touches pixel 32 and so
  // reaches column 2.
  const int lastColumn = std::min(static_cast<int>(std::ceil(right)) - 1, width_ - 1) / kCell;
  const int lastRow = std::min(static_cast<int>(std::ceil(bottom)) - 1, height_ - 1) / kCell;
  for (int row = firstRow; row <= lastRow; ++row) {
    std::uint8_t* line = cells_.data() + static_cast<std::size_t>(row) * columns_;
    std::fill(line + firstColumn, line + lastColumn + 1, std::uint8_t{1});
  }
}

void RegionGrid::addAll() { std::fill(cells_.begin(), cells_.end(), std::uint8_t{1}); }

void RegionGrid::unite(const RegionGrid& other) {
  if (other.cells_.size() != cells_.size()) return;
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i] |= other.cells_[i];
}

void RegionGrid::subtract(const PixelRect& pixels) {
  const int right = std::min(pixels.x + pixels.width, width_);
  const int bottom = std::min(pixels.y + pixels.height, height_);
  // Cells whose part inside the frame lies wholly in the rectangle.
  const int firstColumn = (std::max(pixels.x, 0) + kCell - 1) / kCell;
  const int firstRow = (std::max(pixels.y, 0) + kCell - 1) / kCell;
  // With x = 10 and width = 40 the first column is 25 / 16 = 1 and the end is 50 / 16 = 3, so
  // columns 1 and 2 go and the partly covered 0 and 3 stay. At the frame's edge the division would
  // leave out a cut last cell, hence the full count there.
  const int endColumn = right == width_ ? columns_ : right / kCell;
  const int endRow = bottom == height_ ? rows_ : bottom / kCell;
  for (int row = firstRow; row < endRow; ++row) {
    std::uint8_t* line = cells_.data() + static_cast<std::size_t>(row) * columns_;
    for (int column = firstColumn; column < endColumn; ++column) line[column] = 0;
  }
}

void RegionGrid::clear() { std::fill(cells_.begin(), cells_.end(), std::uint8_t{0}); }

bool RegionGrid::empty() const {
  return std::none_of(cells_.begin(), cells_.end(), [](std::uint8_t cell) { return cell != 0; });
}

double RegionGrid::areaFraction() const {
  if (width_ == 0 || height_ == 0) return 0;
  std::int64_t pixels = 0;
  for (int row = 0; row < rows_; ++row) {
    for (int column = 0; column < columns_; ++column) {
      if (cells_[static_cast<std::size_t>(row) * columns_ + column]) {
        // Cut cells count with the pixels they really have, so a fully marked grid gives exactly
        // 1.
        pixels += cellsToPixels(column, row, 1, 1).area();
      }
    }
  }
  return static_cast<double>(pixels) / (static_cast<double>(width_) * static_cast<double>(height_));
}

PixelRect RegionGrid::cellsToPixels(int column, int row, int columns, int rows) const {
  const int x = column * kCell;
  const int y = row * kCell;
  return PixelRect{x, y, std::min((column + columns) * kCell, width_) - x,
                   std::min((row + rows) * kCell, height_) - y};
}

std::vector<PixelRect> RegionGrid::rects(std::size_t maxRects) const {
  maxRects = std::max<std::size_t>(maxRects, 1);
  std::vector<CellRect> merged;
  std::vector<std::size_t> open;  // rectangles that reach the previous row
  for (int row = 0; row < rows_; ++row) {
    const std::uint8_t* line = cells_.data() + static_cast<std::size_t>(row) * columns_;
    std::vector<std::size_t> next;
    for (int column = 0; column < columns_;) {
      if (!line[column]) {
        ++column;
        continue;
      }
      int end = column;
      while (end < columns_ && line[end]) ++end;
      const int runColumns = end - column;
      // Only a run with the same start and length extends a rectangle. If columns 2 to 4 are
      // marked in two rows and 2 to 5 in the third, the third row starts a new rectangle.
      auto extends = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
        return merged[i].column == column && merged[i].columns == runColumns;
      });
      if (extends != open.end()) {
        merged[*extends].rows += 1;
        next.push_back(*extends);
      } else {
        merged.push_back(CellRect{column, row, runColumns, 1});
        // Indices are kept because `merged` may reallocate as it grows, which would invalidate
        // pointers.
        next.push_back(merged.size() - 1);
      }
      column = end;
    }
    // A rectangle that this row did not extend drops out here, so it cannot resume after a gap.
    open = std::move(next);
  }
  // A caller that allows more than kMaxPairwise rectangles gets them unbanded up to its own limit.
  if (merged.size() > std::max(maxRects, kMaxPairwise)) merged = joinBands(merged);
  mergeDown(merged, maxRects);
  // Joining can move a rectangle's left edge, so the order by row and then column is restored.
  std::sort(merged.begin(), merged.end(), [](const CellRect& a, const CellRect& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  std::vector<PixelRect> out;
  out.reserve(merged.size());
  for (const CellRect& rect : merged) {
    out.push_back(cellsToPixels(rect.column, rect.row, rect.columns, rect.rows));
  }
  return out;
}

}  // namespace vantorel
