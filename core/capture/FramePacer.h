// Decides, for every delivered frame and every settle-timer tick, whether to send nothing, a
// motion frame or the one crisp frame that follows a still period.
//
// While the screen changes, motion frames go out at most at `motionFPS` (and at most at
// `minorFPS` for changes under half a percent of the area); once the screen has been still for
// `settleDelay` seconds, exactly one crisp frame is asked for; then nothing until the next change.
// Times are seconds from one monotonic clock, passed in; there is no clock inside.
//
// A plain value (copies are independent); not thread-safe: its owner uses it from one queue.
#pragma once

#include <cstdint>
#include <optional>

namespace vantorel {

class FramePacer {
 public:
  enum class Change { none, minor, major };
  enum class Action { skip, sendMotion, sendCrisp };

  // Changes covering less than this fraction of the frame area are minor.
  static constexpr double minorAreaFraction = 0.005;

  // Both rates are clamped to at least 1; the settle delay is kept as given.
  FramePacer(std::int64_t motionFPS, double settleDelay, std::int64_t minorFPS);

  // `none` when `idle` (the service reported an unchanged frame); `minor` when a fraction is given
  // and is below minorAreaFraction; otherwise `major` (no fraction, 0.005 or more, or NaN).
  static Change change(std::optional<double> dirtyFraction, bool idle);

  // A delivered frame with its change, arriving at `at`. A changed frame always moves
  // lastChangeAt and sets crispDue, sent or not; it is sent as a motion frame unless the last
  // send was less than 1 / rate - 0.0005 s ago. An unchanged frame answers as tick(at) does.
  Action frame(Change change, double at);

  // A settle-timer tick at `at`: sendCrisp once the screen has been still for settleDelay since
  // the last change (exactly settleDelay counts; NaN times never do) and a crisp frame is due,
  // else skip. A crisp frame counts as a send for the spacing of the next motion frame.
  Action tick(double at);

  std::int64_t motionFPS() const { return motionFPS_; }
  // Values below 1 are stored as 1.
  void setMotionFPS(std::int64_t fps);

  std::int64_t minorFPS() const { return minorFPS_; }
  double settleDelay() const { return settleDelay_; }
  std::optional<double> lastSentAt() const { return lastSentAt_; }
  std::optional<double> lastChangeAt() const { return lastChangeAt_; }
  bool crispDue() const { return crispDue_; }

 private:
  std::int64_t motionFPS_;
  std::int64_t minorFPS_;
  double settleDelay_;
  std::optional<double> lastSentAt_;
  std::optional<double> lastChangeAt_;
  bool crispDue_ = false;
};

}  // namespace vantorel
