/*
 * Maps each pixel rectangle to a range of grid cells and sets their bits, so overlapping or
 * repeated changes count once. The fraction is then the marked bits over all 2304 cells.
 */
#include "core/lookback/ChangedArea.h"

#include <algorithm>
#include <cmath>

namespace vantorel {

namespace {

// The cells [first, last) along one axis of `cells` cells over `size` pixels that the span
// [start, end) touches.
std::pair<int, int> cellSpan(double start, double end, int size, int cells) {
  const double scale = static_cast<double>(cells) / size;
  const int first = std::clamp(static_cast<int>(std::floor(start * scale)), 0, cells);
  // Rounding the end up counts partly touched cells. With 1920 pixels over 64 columns, the span
  // [29, 31) scales to about 0.97..1.03 and gives cells 0 and 1.
  const int last = std::clamp(static_cast<int>(std::ceil(end * scale)), 0, cells);
  return {first, last};
}

}  // namespace

void ChangedArea::add(const std::vector<Rect>& rects, int width, int height) {
  // Keeps the division by the frame size in cellSpan() away from zero.
  if (width <= 0 || height <= 0) return;
  for (const Rect& r : rects) {
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
        !std::isfinite(r.height) || r.width <= 0 || r.height <= 0) {
      continue;
    }
    const auto [left, right] = cellSpan(r.x, r.x + r.width, width, kColumns);
    const auto [top, bottom] = cellSpan(r.y, r.y + r.height, height, kRows);
    for (int row = top; row < bottom; ++row) {
      for (int column = left; column < right; ++column) cells_.set(row * kColumns + column);
    }
  }
}

double ChangedArea::fraction() const {
  return static_cast<double>(cells_.count()) / static_cast<double>(cells_.size());
}

}  // namespace vantorel
