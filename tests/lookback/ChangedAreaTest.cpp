/*
 * Checks how ChangedArea turns changed rectangles into the share of a grid they have touched since
 * the last clear. Rectangles from several frames are merged, so a cell that changes repeatedly
 * counts once.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/lookback/ChangedArea.h"

namespace vantorel {
namespace {

// The share of the frame that one grid cell stands for, so the table can give its results in whole
// cells.
constexpr double kCell = 1.0 / (ChangedArea::kColumns * ChangedArea::kRows);

TEST(ChangedAreaTest, TheUnionOfChangesCountsOnTheGrid) {
  struct Case {
    const char* what;
    std::vector<std::vector<Rect>> frames;
    double cells;
  };
  // The numbers fit cells 30 pixels wide: x from 1800 to 1900 touches four columns, and x from 25
  // to 35 crosses the border at 30.
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"one cell-sized change", {{{0, 0, 30, 30}}}, 1},
      {"a clock ticking ten times in one place",
       std::vector<std::vector<Rect>>(10, {{1800, 0, 100, 22}}), 4},
      {"a change across a cell border touches both", {{{25, 0, 10, 10}}}, 2},
      {"outside the frame is clipped away", {{{-100, -100, 50, 50}, {5000, 0, 10, 10}}}, 0},
      {"the whole screen", {{{0, 0, 1920, 1080}}}, ChangedArea::kColumns * ChangedArea::kRows},
      {"empty and broken rectangles mark nothing",
       {{{10, 10, 0, 5},
         {std::numeric_limits<double>::quiet_NaN(), 0, 10, 10},
         {0, 0, std::numeric_limits<double>::infinity(), 10}}},
       0},
  };
  for (const Case& c : cases) {
    ChangedArea area;
    for (const auto& rects : c.frames) area.add(rects, 1920, 1080);
    EXPECT_DOUBLE_EQ(area.fraction(), c.cells * kCell) << c.what;
  }
}

TEST(ChangedAreaTest, ACursorOrAClockStaysBelowOnePercentASlideChangeDoesNot) {
  ChangedArea clock;
  for (int second = 0; second < 60; ++second) clock.add({{1800, 4, 100, 22}}, 1920, 1080);
  EXPECT_LT(clock.fraction(), 0.01);

  ChangedArea slide;
  slide.add({{100, 100, 800, 300}}, 1920, 1080);
  // The slide's rectangle alone covers 240,000 of 2,073,600 pixels, over 11 percent.
  EXPECT_GE(slide.fraction(), 0.01);
}

TEST(ChangedAreaTest, AllAndClear) {
  ChangedArea area;
  area.addAll();
  EXPECT_DOUBLE_EQ(area.fraction(), 1.0);
  area.clear();
  EXPECT_DOUBLE_EQ(area.fraction(), 0.0);
  area.add({{0, 0, 10, 10}}, 0, 1080);  // no pixels: nothing to mark
  EXPECT_DOUBLE_EQ(area.fraction(), 0.0);
}

}  // namespace
}  // namespace vantorel
