#include <gtest/gtest.h>

#include <vector>

#include "core/capture/TileChanges.h"

namespace vantorel {
namespace {

// A width x height BGRA picture of one colour, with the pixels of `changed` set to another.
std::vector<std::uint8_t> picture(int width, int height, std::vector<std::pair<int, int>> changed) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0x40);
  for (const auto& [x, y] : changed) {
    pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 1] = 0xff;
  }
  return pixels;
}

TEST(TileChangesTest, ChangedTilesWithinTheRegionsJoinedAlongTheirTileRow) {
  constexpr int kWidth = 200, kHeight = 130;  // tiles of 64: 4 columns (the last 8 wide), 3 rows
  const Rect all{0, 0, kWidth, kHeight};
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> changed;
    std::vector<Rect> regions;
    std::vector<Rect> expected;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}, {all}, {}},
      {"one pixel", {{70, 10}}, {all}, {{64, 10, 64, 1}}},
      {"a line of text", {{70, 20}, {100, 33}}, {all}, {{64, 20, 64, 14}}},
      {"two neighbours join over their rows", {{70, 10}, {130, 60}}, {all}, {{64, 10, 128, 51}}},
      {"apart stay apart", {{1, 1}, {130, 2}}, {all}, {{0, 1, 64, 1}, {128, 2, 64, 1}}},
      {"edge tiles are cut", {{199, 129}}, {all}, {{192, 129, 8, 1}}},
      {"outside the damage is not looked at",
       {{1, 1}, {130, 70}},
       {{120, 64, 20, 20}},
       {{128, 70, 64, 1}}},
      {"a region past the edge is clipped", {{199, 0}}, {{150, -10, 400, 20}}, {{192, 0, 8, 1}}},
  };
  const auto before = picture(kWidth, kHeight, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto after = picture(kWidth, kHeight, c.changed);
    EXPECT_EQ(TileChanges::changed({after.data(), kWidth * 4}, {before.data(), kWidth * 4}, kWidth,
                                   kHeight, c.regions),
              c.expected);
  }
}

TEST(TileChangesTest, StopsOnceTheChangesFoundAreEnough) {
  constexpr int kWidth = 256, kHeight = 256;  // 4 x 4 tiles, each changed in one row
  std::vector<std::pair<int, int>> changed;
  for (int ty = 0; ty < 4; ++ty) {
    for (int tx = 0; tx < 4; tx += 2) changed.push_back({tx * 64 + 1, ty * 64 + 5});
  }
  const auto before = picture(kWidth, kHeight, {});
  const auto after = picture(kWidth, kHeight, changed);
  const std::vector<Rect> all{{0, 0, kWidth, kHeight}};
  EXPECT_EQ(TileChanges::changed({after.data(), kWidth * 4}, {before.data(), kWidth * 4}, kWidth,
                                 kHeight, all)
                .size(),
            8u);
  // Two one-row tiles (128 pixels) are enough: the search ends in the first tile row.
  EXPECT_EQ(TileChanges::changed({after.data(), kWidth * 4}, {before.data(), kWidth * 4}, kWidth,
                                 kHeight, all, 100),
            (std::vector<Rect>{{0, 5, 64, 1}, {128, 5, 64, 1}}));
}

TEST(TileChangesTest, RowPaddingIsNeverCompared) {
  // Rows of 12 bytes for 2 pixels: the padding differs, the pixels do not.
  std::vector<std::uint8_t> a(12 * 2, 0), b(12 * 2, 0);
  a[8] = 1;
  b[20] = 2;
  EXPECT_TRUE(TileChanges::changed({a.data(), 12}, {b.data(), 12}, 2, 2, {{0, 0, 2, 2}}).empty());
}

}  // namespace
}  // namespace vantorel
