// The changed-area grid of the updates stream against arbitrary sequences of marks, unmarks,
// unions and clears, checked cell by cell against a plain model of what each operation means.
//
// Input: the frame's width and height (two bytes each, up to 1500 pixels), the number of
// rectangles asked for (one byte), then operations of nine bytes each: what to do, then x, y,
// width and height as signed 16-bit numbers (in quarter pixels for a mark, whole pixels for an
// unmark). After each the grid must hold exactly the model's cells, and its rectangles must lie
// inside the frame on the 16-pixel grid, be no more than were asked for, and cover every marked
// cell.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/capture/RegionGrid.h"
#include "fuzz/fuzz_support.h"

namespace {

using fuzz::check;
using vantorel::PixelRect;
using vantorel::Rect;
using vantorel::RegionGrid;

constexpr int kCell = RegionGrid::kCell;

// What the grid should hold: one flag per cell, computed from the operations' definitions.
struct Model {
  int width = 0;
  int height = 0;
  int columns = 0;
  int rows = 0;
  std::vector<bool> cells;

  Model(int w, int h)
      : width(w),
        height(h),
        columns((w + kCell - 1) / kCell),
        rows((h + kCell - 1) / kCell),
        cells(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)) {}

  // The pixel span of cell `index` along an axis of `extent` pixels.
  static double spanEnd(int index, int extent) { return std::min((index + 1) * kCell, extent); }

  template <typename Each>
  void forEach(Each each) {
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < columns; ++column) {
        each(column, row, cells[static_cast<std::size_t>(row) * columns + column]);
      }
    }
  }

  // A mark touches a cell when they share an area.
  void add(const Rect& r) {
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
        !std::isfinite(r.height)) {
      return;
    }
    forEach([&](int column, int row, std::vector<bool>::reference cell) {
      const bool across =
          std::max<double>(column * kCell, r.minX()) < std::min(spanEnd(column, width), r.maxX());
      const bool down =
          std::max<double>(row * kCell, r.minY()) < std::min(spanEnd(row, height), r.maxY());
      if (across && down) cell = true;
    });
  }

  // An unmark clears the cells whose part inside the frame it covers wholly.
  void subtract(const PixelRect& r) {
    forEach([&](int column, int row, std::vector<bool>::reference cell) {
      const bool across = r.x <= column * kCell && spanEnd(column, width) <= r.x + r.width;
      const bool down = r.y <= row * kCell && spanEnd(row, height) <= r.y + r.height;
      if (across && down) cell = false;
    });
  }
};

void checkAgainst(const RegionGrid& grid, Model& model, std::size_t maxRects) {
  const std::vector<PixelRect> rects = grid.rects(maxRects);
  check(rects.size() <= std::max<std::size_t>(maxRects, 1));
  bool anyMarked = false;
  std::int64_t markedPixels = 0;
  model.forEach([&](int column, int row, bool marked) {
    if (!marked) return;
    anyMarked = true;
    const int x = column * kCell;
    const int y = row * kCell;
    markedPixels += static_cast<std::int64_t>(Model::spanEnd(column, model.width) - x) *
                    static_cast<std::int64_t>(Model::spanEnd(row, model.height) - y);
    check(std::any_of(rects.begin(), rects.end(), [&](const PixelRect& r) {
      return r.x <= x && x < r.x + r.width && r.y <= y && y < r.y + r.height;
    }));
  });
  check(grid.empty() == !anyMarked);
  check(rects.empty() == !anyMarked);
  const double frame = static_cast<double>(model.width) * model.height;
  const double expected = frame > 0 ? static_cast<double>(markedPixels) / frame : 0;
  check(std::abs(grid.areaFraction() - expected) <= 1e-12);
  for (const PixelRect& r : rects) {
    check(r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0);
    check(r.x % kCell == 0 && r.y % kCell == 0);
    check(r.x + r.width <= model.width && r.y + r.height <= model.height);
    check((r.x + r.width) % kCell == 0 || r.x + r.width == model.width);
    check((r.y + r.height) % kCell == 0 || r.y + r.height == model.height);
  }
  // Asked for as many rectangles as it likes, the grid gives its runs of marked cells unmerged:
  // painted back, they must be exactly the model's cells.
  std::vector<bool> painted(model.cells.size());
  for (const PixelRect& r : grid.rects(std::numeric_limits<std::size_t>::max())) {
    for (int row = r.y / kCell; row * kCell < r.y + r.height; ++row) {
      for (int column = r.x / kCell; column * kCell < r.x + r.width; ++column) {
        painted[static_cast<std::size_t>(row) * model.columns + column] = true;
      }
    }
  }
  check(painted == model.cells);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const int width = input.word() % 1501;
  const int height = input.word() % 1501;
  const std::size_t maxRects = input.byte() % 65;
  RegionGrid grid(width, height);
  Model model(width, height);
  RegionGrid other(width, height);  // what a union adds
  Model otherModel(width, height);
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  checkAgainst(grid, model, maxRects);
  for (int step = 0; step < 64 && input.has(9); ++step) {
    const std::uint8_t op = input.byte();
    const std::int16_t x = input.signedWord();
    const std::int16_t y = input.signedWord();
    const std::int16_t w = input.signedWord();
    const std::int16_t h = input.signedWord();
    switch (op % 6) {
      case 0: {
        const Rect mark{x / 4.0, y / 4.0, w / 4.0, op & 0x80 ? kNaN : h / 4.0};
        grid.add(mark);
        model.add(mark);
        break;
      }
      case 1:
        grid.subtract(PixelRect{x, y, w, h});
        model.subtract(PixelRect{x, y, w, h});
        break;
      case 2: {
        const Rect mark{x / 4.0, y / 4.0, w / 4.0, h / 4.0};
        other.add(mark);
        otherModel.add(mark);
        break;
      }
      case 3:
        grid.unite(other);
        for (std::size_t i = 0; i < model.cells.size(); ++i) {
          model.cells[i] = model.cells[i] || otherModel.cells[i];
        }
        break;
      case 4:
        grid.clear();
        std::fill(model.cells.begin(), model.cells.end(), false);
        break;
      default:
        grid.addAll();
        std::fill(model.cells.begin(), model.cells.end(), true);
        break;
    }
    checkAgainst(grid, model, maxRects);
  }
  return 0;
}
