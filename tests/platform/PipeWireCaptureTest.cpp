/*
 * Checks two pure rules of the capture code through tables of inputs and expected results, with no
 * PipeWire connection: how damage regions turn into dirty rectangles, and which frame rate is
 * requested after a run of unchanged frames.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/portal/PipeWireCapture.h"

namespace vantorel {
namespace {

TEST(PipeWireCaptureTest, DamageRegionsBecomeDirtyRectanglesAndNoneMeansAllOfIt) {
  using Region = PipeWireCapture::Region;
  struct Case {
    const char* name;
    std::vector<Region> regions;
    std::vector<Rect> expected;
  };
  const std::vector<Case> cases = {
      {"no regions", {}, {{0, 0, 1920, 1080}}},
      {"one clock", {{2, 2, 476, 112}}, {{2, 2, 476, 112}}},
      {"two areas", {{0, 0, 10, 10}, {100, 50, 20, 30}}, {{0, 0, 10, 10}, {100, 50, 20, 30}}},
      {"empty ones are skipped", {{5, 5, 0, 10}, {1, 1, 4, 4}}, {{1, 1, 4, 4}}},
      {"only empty ones", {{5, 5, 0, 0}}, {{0, 0, 1920, 1080}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty regions are dropped before the fallback is decided: {5,5,0,10} with {1,1,4,4} leaves
    // one rectangle, while {5,5,0,0} alone leaves none and so gives the full 1920x1080.
    EXPECT_EQ(PipeWireCapture::damageRects(c.regions.data(), c.regions.size(), 1920, 1080),
              c.expected);
  }
}

TEST(PipeWireCaptureTest, TheRateAskedForRisesOnlyOnceTheProducerKeepsRepeatingBelowThirty) {
  constexpr int raiseAt = PipeWireCapture::kRepeatsBeforeRaise;
  struct Case {
    const char* name;
    int fps;
    int unchangedInARow;
    int expected;
  };
  // The pair raiseAt - 1 and raiseAt pins both sides of the threshold. Past it the rate is only
  // ever lifted, so 5 and 20 rise but 30 and 60 stay as they are.
  const std::vector<Case> cases = {
      {"no repeats: the engine's rate", 20, 0, 20},
      {"a few repeats are not yet a pattern", 20, raiseAt - 1, 20},
      {"repeating: the rate at which it stops", 20, raiseAt, PipeWireCapture::kRepeatFreeFPS},
      {"long repeating: the same", 20, 10 * raiseAt, PipeWireCapture::kRepeatFreeFPS},
      {"a low rate is raised as well", 5, raiseAt, PipeWireCapture::kRepeatFreeFPS},
      {"a rate at or above it stays", 30, raiseAt, 30},
      {"a high rate stays", 60, raiseAt, 60},
      {"below 1 counts as 1", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PipeWireCapture::frameRateToAsk(c.fps, c.unchangedInARow), c.expected);
  }
}

}  // namespace
}  // namespace vantorel
