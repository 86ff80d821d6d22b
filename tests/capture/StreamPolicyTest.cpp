/*
 * Runs a table of viewer counts, frame sizes, link types and budgets through the motion rate
 * calculation and compares the resulting frames per second. Ordinary rows show the rate falling as
 * wireless load grows, and the others show which limit wins when an input is unusable or extreme.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/capture/StreamPolicy.h"

namespace vantorel {
namespace {

TEST(StreamPolicyTest, FitsTheMotionRateToTheBudget) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::int64_t viewers;
    std::int64_t bytes;
    bool wired;
    double budget;
    std::int64_t floor;
    std::int64_t ceiling;
    std::int64_t expected;
  };
  // The wireless rows agree with budget * 125,000 / (viewers * bytes), halved and rounded down:
  // 300 * 125,000 / (12 * 150,000) is 20.8, half is 10.4, so 10. Zero or negative inputs and a NaN
  // or infinite budget give the ceiling. When the floor exceeds the ceiling, the ceiling wins.
  const Case cases[] = {
      {"1 wired", 1, 150'000, true, 300, 4, 20, 20},
      {"1 wireless", 1, 150'000, false, 300, 4, 20, 20},
      {"12 wired", 12, 150'000, true, 300, 4, 20, 20},
      {"12 wireless", 12, 150'000, false, 300, 4, 20, 10},
      {"12 wireless, smaller frames", 12, 100'000, false, 300, 4, 20, 15},
      {"30 wireless", 30, 150'000, false, 300, 4, 20, 4},
      {"100 wireless, raw 0 raised to the floor", 100, 200'000, false, 300, 4, 20, 4},
      {"12 wireless, budget 150", 12, 150'000, false, 150, 4, 20, 5},
      {"no viewers", 0, 150'000, false, 300, 4, 20, 20},
      {"negative viewers", -3, 150'000, true, 300, 4, 20, 20},
      {"nothing encoded yet", 12, 0, false, 300, 4, 20, 20},
      {"zero budget", 12, 150'000, false, 0, 4, 20, 20},
      {"negative budget", 12, 150'000, false, -1, 4, 20, 20},
      {"NaN budget", 12, 150'000, false, kNaN, 4, 20, 20},
      {"infinite budget", 12, 150'000, false, kInf, 4, 20, 20},
      {"floor above the ceiling", 100, 200'000, false, 300, 25, 20, 20},
      {"huge counts do not overflow", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max(), false, 10'000, 4, 20, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StreamPolicy::motionFPS(c.viewers, c.bytes, c.wired, c.budget, c.floor, c.ceiling),
              c.expected);
  }
  EXPECT_EQ(StreamPolicy::motionFPS(12, 150'000, false, 300), 10) << "default floor and ceiling";
}

}  // namespace
}  // namespace vantorel
