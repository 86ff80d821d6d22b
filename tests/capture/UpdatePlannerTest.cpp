#include <gtest/gtest.h>

#include "core/capture/UpdatePlanner.h"

namespace vantorel {
namespace {

using MessageKind = UpdateMessage::Kind;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A planner at 8 motion frames a second and a 0.5 s settle delay that has sent its first key.
UpdatePlanner started() {
  UpdatePlanner planner(8, 0.5);
  auto key = planner.frame(kWidth, kHeight, std::vector<Rect>{}, 0.0, false);
  EXPECT_TRUE(key && key->kind == MessageKind::key && key->forAll);
  return planner;
}

const std::vector<Rect> kClock{{1800, 1050, 100, 22}};
const std::vector<Rect> kBigChange{{0, 0, 1920, 300}};  // 28 % of the screen

TEST(UpdatePlannerTest, TheFirstFrameAndEverySizeChangeAreAKeyForEveryone) {
  UpdatePlanner planner = started();
  auto resized = planner.frame(1280, 720, kClock, 1.0, false);
  ASSERT_TRUE(resized.has_value());
  EXPECT_EQ(resized->kind, MessageKind::key);
  EXPECT_TRUE(resized->forAll);
  ASSERT_EQ(resized->rects.size(), 1u);
  EXPECT_EQ(resized->rects[0], (PixelRect{0, 0, 1280, 720}));
}

TEST(UpdatePlannerTest, ASmallChangeIsACrispPatchAtOnceOnTheGrid) {
  UpdatePlanner planner = started();
  auto patch = planner.frame(kWidth, kHeight, kClock, 1.0, false);
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->kind, MessageKind::patch);
  ASSERT_EQ(patch->rects.size(), 1u);
  EXPECT_EQ(patch->rects[0], (PixelRect{1792, 1040, 112, 32}));
  // Nothing is left to refine: the patch was crisp.
  EXPECT_FALSE(planner.tick(2.0).has_value());
}

TEST(UpdatePlannerTest, ChangesFasterThanTheMotionRateWaitAndNoneIsLost) {
  UpdatePlanner planner = started();
  ASSERT_TRUE(planner.frame(kWidth, kHeight, {{{10, 10, 5, 5}}}, 1.0, false).has_value());
  EXPECT_FALSE(planner.frame(kWidth, kHeight, {{{100, 100, 5, 5}}}, 1.05, false).has_value());
  EXPECT_FALSE(planner.frame(kWidth, kHeight, {{{500, 500, 5, 5}}}, 1.1, false).has_value());
  auto late = planner.tick(1.125);  // 1 / 8 s after the last patch
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->kind, MessageKind::patch);
  EXPECT_EQ(late->rects.size(), 2u) << "both waiting changes, in one patch";
}

TEST(UpdatePlannerTest, APatchWaitsOnlyItsShareOfTheMotionIntervalByItsBytes) {
  // At 8 motion frames a second (what the bandwidth policy picks for 21 viewers of 220 KB motion
  // frames) a typed cell of a few hundred bytes 0.1 s after the last one goes at once; a patch
  // as large as a motion frame, or one of unknown size, waits the whole 1/8 s.
  struct Case {
    const char* name;
    std::size_t bytes;
    double motionFrameBytes;
    double next;  // when the next change arrives
    bool sentAtOnce;
  };
  const Case cases[] = {
      {"a small patch, 10 changes a second", 300, 220'000, 1.1, true},
      {"a small patch, a change at the next frame", 300, 220'000, 1.05, true},
      {"a patch of half a motion frame, 0.05 s later", 110'000, 220'000, 1.05, false},
      {"a patch of half a motion frame, 1/16 s later", 110'000, 220'000, 1.0625, true},
      {"a patch as large as a motion frame", 220'000, 220'000, 1.1, false},
      {"a patch larger than a motion frame", 500'000, 220'000, 1.125, true},
      {"motion frames of unknown size", 300, 0, 1.1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatePlanner planner = started();
    ASSERT_TRUE(planner.frame(kWidth, kHeight, {{{10, 10, 5, 5}}}, 1.0, false).has_value());
    planner.sent(c.bytes, c.motionFrameBytes);
    auto next = planner.frame(kWidth, kHeight, {{{500, 500, 5, 5}}}, c.next, false);
    EXPECT_EQ(next.has_value(), c.sentAtOnce);
    if (next) {
      EXPECT_EQ(next->kind, MessageKind::patch);
    }
  }
}

TEST(UpdatePlannerTest, ALargeChangeGoesWithTheStreamsMotionFrameThenOneRefine) {
  UpdatePlanner planner = started();
  EXPECT_FALSE(planner.frame(kWidth, kHeight, kBigChange, 1.0, false).has_value())
      << "waits for the stream's motion frame";
  auto motion = planner.frame(kWidth, kHeight, kBigChange, 1.05, true);
  ASSERT_TRUE(motion.has_value());
  EXPECT_EQ(motion->kind, MessageKind::motion);
  // Whole-screen changes keep coming as motion.
  ASSERT_TRUE(planner.frame(kWidth, kHeight, std::nullopt, 1.2, true).has_value());
  EXPECT_FALSE(planner.tick(1.6).has_value()) << "not yet still for the settle delay";
  auto refine = planner.tick(1.7);
  ASSERT_TRUE(refine.has_value());
  EXPECT_EQ(refine->kind, MessageKind::refine);
  ASSERT_EQ(refine->rects.size(), 1u);
  EXPECT_EQ(refine->rects[0], (PixelRect{0, 0, kWidth, kHeight}));
  EXPECT_FALSE(planner.tick(1.8).has_value()) << "then silence";
  EXPECT_FALSE(planner.tick(5.0).has_value());
}

TEST(UpdatePlannerTest, ARefineNeverResendsWhatAPatchAlreadySentSharp) {
  UpdatePlanner planner = started();
  ASSERT_TRUE(planner.frame(kWidth, kHeight, std::nullopt, 1.0, true).has_value());  // motion
  auto patch = planner.frame(kWidth, kHeight, {{{0, 0, 960, 100}}}, 1.2, false);
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->kind, MessageKind::patch);
  auto refine = planner.tick(1.8);
  ASSERT_TRUE(refine.has_value());
  EXPECT_EQ(refine->kind, MessageKind::refine);
  for (const PixelRect& rect : refine->rects) {
    EXPECT_FALSE(rect.y < 96 && rect.x < 960) << "the patched band is sharp already";
  }
}

TEST(UpdatePlannerTest, AStillScreenSendsNothing) {
  UpdatePlanner planner = started();
  for (double t = 0.1; t < 5; t += 0.1) EXPECT_FALSE(planner.tick(t).has_value());
  EXPECT_FALSE(planner.frame(kWidth, kHeight, std::vector<Rect>{}, 5.0, false).has_value());
}

TEST(UpdatePlannerTest, KeysAreMadeAtMostFourTimesASecond) {
  UpdatePlanner planner(8, 0.5);
  EXPECT_TRUE(planner.mayKey(10.0));
  planner.keySent(10.0, kWidth, kHeight);
  EXPECT_FALSE(planner.mayKey(10.1));
  EXPECT_TRUE(planner.mayKey(10.25));
  // A key of the current size starts nothing over: the next change is a patch, not a key.
  auto next = planner.frame(kWidth, kHeight, kClock, 10.3, false);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->kind, MessageKind::patch);
}

}  // namespace
}  // namespace vantorel
