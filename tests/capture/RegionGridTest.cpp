#include <gtest/gtest.h>

#include "core/capture/RegionGrid.h"

namespace vantorel {
namespace {

TEST(RegionGridTest, RectanglesLieOnTheSixteenPixelGridAndEndAtTheFrame) {
  struct Case {
    Rect changed;
    PixelRect expected;
  };
  const Case cases[] = {
      {{17, 17, 1, 1}, {16, 16, 16, 16}},    // one pixel: its cell
      {{15.5, 0, 1, 1}, {0, 0, 32, 16}},     // a pixel across a cell border: both cells
      {{95, 40, 30, 30}, {80, 32, 20, 18}},  // cut at the 100 x 50 frame's edge
      {{-10, -10, 12, 12}, {0, 0, 16, 16}},  // clipped to the frame
      {{40, 20, -8, -4}, {32, 16, 16, 16}},  // a negative size counts by its extent
  };
  for (const Case& c : cases) {
    RegionGrid grid(100, 50);
    grid.add(c.changed);
    const auto rects = grid.rects(4);
    ASSERT_EQ(rects.size(), 1u) << c.changed.x;
    EXPECT_EQ(rects[0], c.expected) << c.changed.x;
  }
}

TEST(RegionGridTest, NothingOrNothingValidMarksNothing) {
  RegionGrid grid(64, 64);
  grid.add({200, 200, 10, 10});
  grid.add({10, 10, 0, 5});
  grid.add({NAN, 0, 5, 5});
  EXPECT_TRUE(grid.empty());
  EXPECT_TRUE(grid.rects(4).empty());
  EXPECT_EQ(grid.areaFraction(), 0);
}

TEST(RegionGridTest, CellsJoinIntoRunsAndRunsOfOneExtentIntoRectangles) {
  RegionGrid grid(160, 160);
  grid.add({0, 0, 48, 32});    // a 3 x 2 block of cells
  grid.add({96, 64, 16, 16});  // one cell apart from it
  const auto rects = grid.rects(12);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (PixelRect{0, 0, 48, 32}));
  EXPECT_EQ(rects[1], (PixelRect{96, 64, 16, 16}));
  EXPECT_DOUBLE_EQ(grid.areaFraction(), (48.0 * 32 + 16 * 16) / (160.0 * 160));
}

TEST(RegionGridTest, TooManyRectanglesMergeIntoFewThatStillCoverEveryChange) {
  RegionGrid grid(1920, 1080);
  std::vector<Rect> changes;
  for (int i = 0; i < 300; ++i) {
    changes.push_back(
        Rect{static_cast<double>((i * 97) % 1900), static_cast<double>((i * 53) % 1070), 3, 3});
  }
  for (const Rect& r : changes) grid.add(r);
  const auto rects = grid.rects(12);
  ASSERT_LE(rects.size(), 12u);
  for (const Rect& r : changes) {
    bool covered = false;
    for (const PixelRect& p : rects) {
      covered = covered || (r.x >= p.x && r.y >= p.y && r.x + r.width <= p.x + p.width &&
                            r.y + r.height <= p.y + p.height);
    }
    EXPECT_TRUE(covered) << r.x << "," << r.y;
  }
}

TEST(RegionGridTest, NearbyChangesMergeBeforeDistantOnes) {
  RegionGrid grid(640, 480);
  grid.add({0, 0, 16, 16});
  grid.add({32, 0, 16, 16});  // one cell away from the first
  grid.add({600, 400, 16, 16});
  const auto rects = grid.rects(2);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0], (PixelRect{0, 0, 48, 16}));
  EXPECT_EQ(rects[1], (PixelRect{592, 400, 32, 16}));
}

TEST(RegionGridTest, SubtractingClearsOnlyTheCellsWhollyCovered) {
  RegionGrid grid(100, 50);
  grid.addAll();
  grid.subtract({0, 0, 40, 50});  // two whole columns of cells, the third only in part
  const auto rects = grid.rects(4);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0], (PixelRect{32, 0, 68, 50}));
  grid.subtract({32, 0, 68, 50});  // to the frame's edges: the cut cells go too
  EXPECT_TRUE(grid.empty());
}

TEST(RegionGridTest, UniteAddsTheOtherGridsCells) {
  RegionGrid a(64, 64);
  RegionGrid b(64, 64);
  a.add({0, 0, 1, 1});
  b.add({63, 63, 1, 1});
  a.unite(b);
  EXPECT_EQ(a.rects(4).size(), 2u);
}

}  // namespace
}  // namespace vantorel
