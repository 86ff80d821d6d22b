#include "core/capture/FramePacer.h"

#include <algorithm>

namespace vantorel {

namespace {

// A frame that arrives up to half a millisecond early is still let through.
constexpr double kSpacingTolerance = 0.0005;

}  // namespace

FramePacer::FramePacer(std::int64_t motionFPS, double settleDelay, std::int64_t minorFPS)
    : motionFPS_(std::max<std::int64_t>(motionFPS, 1)),
      minorFPS_(std::max<std::int64_t>(minorFPS, 1)),
      settleDelay_(settleDelay) {}

void FramePacer::setMotionFPS(std::int64_t fps) { motionFPS_ = std::max<std::int64_t>(fps, 1); }

FramePacer::Change FramePacer::change(std::optional<double> dirtyFraction, bool idle) {
  if (idle) return Change::none;
  if (dirtyFraction && *dirtyFraction < minorAreaFraction) return Change::minor;
  return Change::major;
}

FramePacer::Action FramePacer::frame(Change change, double at) {
  if (change == Change::none) return tick(at);
  lastChangeAt_ = at;
  crispDue_ = true;
  const std::int64_t rate = change == Change::major ? motionFPS_ : std::min(motionFPS_, minorFPS_);
  if (lastSentAt_ && at - *lastSentAt_ < 1.0 / static_cast<double>(rate) - kSpacingTolerance) {
    return Action::skip;
  }
  lastSentAt_ = at;
  return Action::sendMotion;
}

FramePacer::Action FramePacer::tick(double at) {
  if (!crispDue_ || !lastChangeAt_) return Action::skip;
  // Written so that a time or delay that is not a number keeps waiting.
  if (!(at - *lastChangeAt_ >= settleDelay_)) return Action::skip;
  crispDue_ = false;
  lastSentAt_ = at;
  return Action::sendCrisp;
}

}  // namespace vantorel
