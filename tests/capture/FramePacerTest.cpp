/*
 * Plays made-up times into FramePacer and checks its answer to each call: send a motion frame,
 * send a crisp one, or skip. The time is an argument, so no test waits or reads a clock. Scripts
 * run their steps in order on one pacer, because an answer depends on the changes and sends before
 * it. The other tests read back the stored times, the lower bound on the rates, and how a changed
 * fraction is classified.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/capture/FramePacer.h"

namespace vantorel {
namespace {

using Action = FramePacer::Action;
using Change = FramePacer::Change;

// One call on the pacer: a frame with a change (or a tick when `tick` is set) at a time, and the
// answer expected.
struct Step {
  // When set, the step calls tick() and `change` is not used.
  bool tick;
  Change change;
  double at;
  Action expected;
};

constexpr Step frame(Change change, double at, Action expected) {
  return {false, change, at, expected};
}
constexpr Step tick(double at, Action expected) { return {true, Change::none, at, expected}; }

// The settings of one pacer and the calls made on it. The order of the steps matters, since each
// one builds on the state left by the last.
struct Script {
  const char* name;
  std::int64_t motionFPS;
  double settleDelay;
  std::int64_t minorFPS;
  std::vector<Step> steps;
};

TEST(FramePacerTest, AnswersScriptedFramesAndTicks) {
  // Comparisons with NaN are false, so a NaN time or delay never counts as settled. It must not
  // use up the pending crisp frame either: the tick at 1.0 after the NaN tick still sends it.
  constexpr auto kNaN = std::numeric_limits<double>::quiet_NaN();
  // At 8 frames per second major changes are 1 / 8 = 0.125 s apart, and at 2 minor ones are 0.5 s
  // apart; with a motion rate of 1 the longer gap of 1 s applies to minor changes too. With half a
  // millisecond of tolerance, 0.1244 is 0.6 ms early and skipped, while 0.1246 is 0.4 ms early and
  // sent. The settle delay runs from the last change, sent or not: after a skipped change at 0.35
  // the crisp frame is due at 0.85, so the tick at 0.8 skips although the last send was at 0.3.
  const Script scripts[] = {
      {"major changes are spaced at the motion rate",
       8,
       0.5,
       2,
       {frame(Change::major, 100.0, Action::sendMotion),
        frame(Change::major, 100.0625, Action::skip),
        frame(Change::major, 100.125, Action::sendMotion)}},
      {"half a millisecond early still passes, more does not",
       8,
       0.5,
       2,
       {frame(Change::major, 0.0, Action::sendMotion), frame(Change::major, 0.1244, Action::skip),
        frame(Change::major, 0.1246, Action::sendMotion)}},
      {"minor changes are capped at the minor rate",
       8,
       0.5,
       2,
       {frame(Change::minor, 0.0, Action::sendMotion), frame(Change::minor, 0.25, Action::skip),
        frame(Change::minor, 0.5, Action::sendMotion), frame(Change::minor, 0.75, Action::skip)}},
      {"a motion rate below the minor rate governs minor changes",
       1,
       0.5,
       2,
       {frame(Change::minor, 0.0, Action::sendMotion), frame(Change::minor, 0.5, Action::skip),
        frame(Change::minor, 1.0, Action::sendMotion)}},
      {"one crisp frame once settled, exactly at the delay",
       8,
       0.5,
       2,
       {frame(Change::major, 10.0, Action::sendMotion),
        frame(Change::major, 10.125, Action::sendMotion),
        frame(Change::major, 10.25, Action::sendMotion), tick(10.5, Action::skip),
        tick(10.75, Action::sendCrisp), tick(10.875, Action::skip)}},
      {"skipped changes still postpone the crisp frame",
       8,
       0.5,
       2,
       {frame(Change::major, 0.0, Action::sendMotion), frame(Change::major, 0.05, Action::skip),
        frame(Change::major, 0.3, Action::sendMotion), frame(Change::major, 0.35, Action::skip),
        tick(0.8, Action::skip), tick(0.9, Action::sendCrisp)}},
      {"an unchanged frame acts as a tick",
       8,
       0.5,
       2,
       {frame(Change::none, 0.0, Action::skip), frame(Change::major, 1.0, Action::sendMotion),
        frame(Change::none, 1.2, Action::skip), frame(Change::none, 1.5, Action::sendCrisp),
        frame(Change::none, 2.5, Action::skip)}},
      {"nothing before any change",
       8,
       0.5,
       2,
       {tick(0.0, Action::skip), tick(100.0, Action::skip)}},
      {"the crisp frame counts for the spacing of the next motion frame",
       8,
       0.5,
       2,
       {frame(Change::major, 0.0, Action::sendMotion), tick(0.5, Action::sendCrisp),
        frame(Change::major, 0.55, Action::skip), frame(Change::major, 0.625, Action::sendMotion)}},
      {"a NaN time never settles",
       8,
       0.5,
       2,
       {frame(Change::major, 0.0, Action::sendMotion), tick(kNaN, Action::skip),
        tick(1.0, Action::sendCrisp)}},
      {"a NaN settle delay never settles",
       8,
       kNaN,
       2,
       {frame(Change::major, 0.0, Action::sendMotion), tick(100.0, Action::skip)}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    FramePacer pacer(script.motionFPS, script.settleDelay, script.minorFPS);
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      // Names the step in a failure. A wrong answer does not end the script, so later failures may
      // only follow from the first.
      SCOPED_TRACE("step " + std::to_string(i));
      const Action answer = step.tick ? pacer.tick(step.at) : pacer.frame(step.change, step.at);
      EXPECT_EQ(answer, step.expected);
    }
  }
}

TEST(FramePacerTest, ChangedFramesMoveTheChangeTimeAndSendTimeOnlyWhenSent) {
  FramePacer pacer(8, 0.5, 2);
  EXPECT_FALSE(pacer.lastSentAt());
  EXPECT_FALSE(pacer.lastChangeAt());
  EXPECT_FALSE(pacer.crispDue());
  ASSERT_EQ(pacer.frame(Change::major, 1.0), Action::sendMotion);
  // Only 10 ms after the last send, so the frame is skipped, yet it moves the change time. The
  // crisp frame is then due at 1.01 + 0.5 = 1.51, not at 1.5.
  ASSERT_EQ(pacer.frame(Change::minor, 1.01), Action::skip);
  EXPECT_EQ(pacer.lastSentAt(), 1.0);
  EXPECT_EQ(pacer.lastChangeAt(), 1.01);
  EXPECT_TRUE(pacer.crispDue());
  ASSERT_EQ(pacer.tick(1.51), Action::sendCrisp);
  EXPECT_EQ(pacer.lastSentAt(), 1.51);
  EXPECT_FALSE(pacer.crispDue());
}

// Zero has no finite interval between frames, so zero and negative rates become 1, both in the
// constructor and in the setter.
TEST(FramePacerTest, RatesAreAtLeastOne) {
  FramePacer pacer(0, 0.5, 0);
  EXPECT_EQ(pacer.motionFPS(), 1);
  EXPECT_EQ(pacer.minorFPS(), 1);
  EXPECT_EQ(pacer.settleDelay(), 0.5);
  for (std::int64_t fps : {0LL, -5LL, std::numeric_limits<long long>::min()}) {
    pacer.setMotionFPS(fps);
    EXPECT_EQ(pacer.motionFPS(), 1) << fps;
  }
  pacer.setMotionFPS(30);
  EXPECT_EQ(pacer.motionFPS(), 30);
}

TEST(FramePacerTest, ClassifiesChanges) {
  struct Case {
    std::optional<double> fraction;
    bool idle;
    Change expected;
  };
  // The limit 0.005 itself is major. An absent or NaN fraction is treated as major, so an unknown
  // amount of change is not held to the slower minor rate. Idle overrides any fraction, even 1.0.
  const Case cases[] = {
      {0.005, false, Change::major},
      {0.0049, false, Change::minor},
      {0.0, false, Change::minor},
      {std::nullopt, false, Change::major},
      {1.0, false, Change::major},
      {std::numeric_limits<double>::quiet_NaN(), false, Change::major},
      {0.0049, true, Change::none},
      {1.0, true, Change::none},
      {std::nullopt, true, Change::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction ? std::to_string(*c.fraction) : "absent");
    SCOPED_TRACE(c.idle ? "idle" : "not idle");
    EXPECT_EQ(FramePacer::change(c.fraction, c.idle), c.expected);
  }
}

}  // namespace
}  // namespace vantorel
