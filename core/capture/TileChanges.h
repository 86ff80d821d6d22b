// Finding what changed between two frames by comparing them in tiles, for capture services whose
// desktop sends no damage (or damage that is not to be trusted): the changed tiles become the
// frame's dirty rectangles.
//
// The frames are compared 64 x 64 pixels at a time, row by row with memcmp: from a tile's top to
// its first differing row, and for a changed tile from its bottom to its last differing row, so
// a changed line of text counts with its own height, not the tile's. Only tiles that meet one of
// the given regions are looked at. Changed tiles next to each other in one tile row are joined
// into one rectangle spanning the rows any of them changed in. Pure functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/capture/CaptureGeometry.h"

namespace vantorel {

struct TileImage {
  const std::uint8_t* base = nullptr;  // top-left pixel, 4 bytes a pixel
  std::size_t bytesPerRow = 0;
};

class TileChanges {
 public:
  static constexpr int kTileSize = 64;

  // The changed tiles of `current` against `previous` (both `width` x `height` pixels), within
  // `regions` (pixels; clipped to the frame). Empty when nothing in the regions changed. The
  // rectangles are as wide as their tiles (cut at the frame's edges), so they may reach beyond a
  // region, and as high as the rows that changed.
  //
  // With `enough` (pixels) the search stops once the changes found cover that much: a caller that
  // only tells small changes from large ones need not read the rest of a busy frame. The result
  // then covers at least `enough` pixels but not every change.
  static std::vector<Rect> changed(TileImage current, TileImage previous, int width, int height,
                                   const std::vector<Rect>& regions,
                                   double enough = std::numeric_limits<double>::infinity());
};

}  // namespace vantorel
