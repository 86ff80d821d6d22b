#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/lookback/ScreenHistory.h"

namespace vantorel {
namespace {

using Clock = std::chrono::system_clock;

Frame jpegOf(std::size_t size, std::uint8_t fill = 0) {
  return std::make_shared<const Bytes>(size, fill);
}

std::vector<std::string> idsOf(const ScreenHistory& history) {
  std::vector<std::string> ids;
  for (const auto& screen : history.screens()) ids.push_back(screen.id);
  return ids;
}

TEST(ScreenHistoryTest, ABigEnoughChangeAddsAScreenASmallOneReplacesTheNewest) {
  struct Case {
    double changed;
    std::vector<std::string> after;
  };
  // The first screen is always added, whatever the fraction says.
  const std::vector<Case> cases = {
      {0.0, {"1"}},           {0.5, {"1", "2"}},
      {0.009, {"1", "3"}},    {0.01, {"1", "3", "4"}},
      {0.0, {"1", "3", "5"}}, {1.0, {"1", "3", "5", "6"}},
  };
  ScreenHistory history;
  for (const Case& c : cases) {
    history.keep(jpegOf(10), 1920, 1080, c.changed, Clock::now());
    EXPECT_EQ(idsOf(history), c.after) << "after a change of " << c.changed;
  }
  EXPECT_EQ(history.bytes(), 40);
}

TEST(ScreenHistoryTest, TheOldestGoFirstWhenEitherLimitIsReached) {
  ScreenHistory byCount({.screens = 3, .bytes = 1000});
  for (int i = 0; i < 5; ++i) byCount.keep(jpegOf(10), 8, 8, 1.0, Clock::now());
  EXPECT_EQ(idsOf(byCount), (std::vector<std::string>{"3", "4", "5"}));

  ScreenHistory byBytes({.screens = 300, .bytes = 100});
  for (std::size_t size : {40, 40, 40, 30}) byBytes.keep(jpegOf(size), 8, 8, 1.0, Clock::now());
  EXPECT_EQ(idsOf(byBytes), (std::vector<std::string>{"3", "4"}));  // 40 + 40, then 40 + 30
  EXPECT_EQ(byBytes.bytes(), 70);
  EXPECT_FALSE(byBytes.find("1").has_value());
}

TEST(ScreenHistoryTest, AScreenLargerThanTheWholeLimitIsNotKept) {
  ScreenHistory history({.screens = 300, .bytes = 100});
  history.keep(jpegOf(50), 8, 8, 1.0, Clock::now());
  EXPECT_FALSE(history.keep(jpegOf(101), 8, 8, 1.0, Clock::now()).has_value());
  EXPECT_TRUE(history.screens().empty());
  EXPECT_EQ(history.bytes(), 0);
  EXPECT_FALSE(history.keep(nullptr, 8, 8, 1.0, Clock::now()).has_value());
}

TEST(ScreenHistoryTest, ClearingForgetsEveryScreenButIdsAreNeverReused) {
  ScreenHistory history;
  std::set<std::string> issued;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      const auto id = history.keep(jpegOf(10), 8, 8, i % 2 ? 0.0 : 1.0, Clock::now());
      ASSERT_TRUE(id.has_value());
      EXPECT_TRUE(issued.insert(*id).second) << "id " << *id << " issued twice";
    }
    history.clear();
    EXPECT_TRUE(history.screens().empty());
    EXPECT_EQ(history.bytes(), 0);
  }
}

TEST(ScreenHistoryTest, FindGivesTheExactBytesWidthHeightAndTime) {
  ScreenHistory history;
  const Frame jpeg = jpegOf(7, 0xAB);
  const auto time = Clock::now();
  const auto id = history.keep(jpeg, 1280, 720, 1.0, time);
  const auto screen = history.find(*id);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->jpeg, jpeg);  // shared, not copied
  EXPECT_EQ(screen->width, 1280);
  EXPECT_EQ(screen->height, 720);
  EXPECT_EQ(screen->time, time);
  EXPECT_FALSE(history.find("nope").has_value());
}

}  // namespace
}  // namespace vantorel
