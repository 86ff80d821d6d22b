// How much of the screen changed since the last kept screen: the union of the frames' changed
// rectangles on a coarse grid, so a spot that changes again and again (a clock, a cursor) counts
// once, not once a frame.
//
// A plain value owned by the capture engine and used only on its sample queue; not thread-safe.
#pragma once

#include <bitset>
#include <vector>

#include "core/capture/CaptureGeometry.h"

namespace vantorel {

class ChangedArea {
 public:
  // The grid: 64 x 36 cells over any frame size (30 x 30 pixels on a 1920 x 1080 screen).
  static constexpr int kColumns = 64;
  static constexpr int kRows = 36;

  // Marks the cells that `rects` (pixels of a width x height frame) touch. Rectangles are
  // clipped to the frame; empty ones and ones with a coordinate that is not finite mark nothing.
  void add(const std::vector<Rect>& rects, int width, int height);
  // Marks the whole frame (a change the capture could not locate).
  void addAll() { cells_.set(); }
  // The share of the frame whose cells are marked, 0 to 1.
  [[nodiscard]] double fraction() const;
  void clear() { cells_.reset(); }

 private:
  std::bitset<kColumns * kRows> cells_;
};

}  // namespace vantorel
