/*
 * Turns frames and timer ticks into at most one send plan each. frame() collects changes in
 * pending_, then it and tick() run decide(), which either leaves both grids alone or moves area: a
 * motion plan empties pending_ and fills soft_, while a crisp plan empties pending_ and takes its
 * rectangles out of soft_. markSent() runs with every plan, and sent() then supplies the size that
 * spaced() needs to shorten the wait.
 */
#include "core/capture/UpdatePlanner.h"

#include <algorithm>

namespace vantorel {

namespace {

// A frame that arrives up to half a millisecond early still counts as on time (as for motion).
constexpr double kEarlyTolerance = 0.0005;

}  // namespace

UpdatePlanner::UpdatePlanner(std::int64_t motionFPS, double settleDelay)
    : motionFPS_(std::max<std::int64_t>(motionFPS, 1)), settleDelay_(settleDelay) {}

void UpdatePlanner::setMotionFPS(std::int64_t fps) { motionFPS_ = std::max<std::int64_t>(fps, 1); }

std::optional<UpdatePlanner::Plan> UpdatePlanner::frame(
    int width, int height, const std::optional<std::vector<Rect>>& changed, double at,
    bool motionAtHand) {
  if (width != pending_.width() || height != pending_.height()) {
    startOver(width, height);
    lastChangeAt_ = at;
    markSent(at);
    return Plan{UpdateMessage::Kind::key, {PixelRect{0, 0, width, height}}, true};
  }
  // An empty list counts as unchanged because all_of is true for it; an absent list never does.
  const bool nothing = changed && std::all_of(changed->begin(), changed->end(),
                                              [](const Rect& r) { return r.isEmpty(); });
  if (nothing) return decide(at, false);
  lastChangeAt_ = at;
  if (changed) {
    for (const Rect& rect : *changed) pending_.add(rect);
  } else {
    pending_.addAll();
  }
  return decide(at, motionAtHand);
}

std::optional<UpdatePlanner::Plan> UpdatePlanner::tick(double at) { return decide(at, false); }

void UpdatePlanner::markSent(double at) {
  lastSentAt_ = at;
  lastShare_ = 1.0;  // until sent() tells the size
}

void UpdatePlanner::sent(std::size_t bytes, double motionFrameBytes) {
  // 5000 bytes against motion frames of 50000 give 0.1, so at 20 fps spaced() opens after 0.1 / 20
  // - 0.0005 = 0.0045 s.
  lastShare_ =
      motionFrameBytes > 0 ? std::min(1.0, static_cast<double>(bytes) / motionFrameBytes) : 1.0;
}

bool UpdatePlanner::spaced(double at) const {
  return !lastSentAt_ ||
         at - *lastSentAt_ >= lastShare_ / static_cast<double>(motionFPS_) - kEarlyTolerance;
}

// The grid is a copy because decide() passes pending_ itself, which is cleared here.
UpdatePlanner::Plan UpdatePlanner::crisp(UpdateMessage::Kind kind, RegionGrid grid) {
  Plan plan{kind, grid.rects(kMaxRects), false};
  for (const PixelRect& rect : plan.rects) soft_.subtract(rect);
  pending_.clear();
  return plan;
}

std::optional<UpdatePlanner::Plan> UpdatePlanner::decide(double at, bool motionAtHand) {
  const bool settled = lastChangeAt_ && at - *lastChangeAt_ >= settleDelay_;
  if (settled && (!soft_.empty() || !pending_.empty())) {
    if (!spaced(at)) return std::nullopt;
    markSent(at);
    RegionGrid both = soft_;
    both.unite(pending_);
    // Read before crisp() takes the sent rectangles out of soft_.
    const bool refine = !soft_.empty();
    return crisp(refine ? UpdateMessage::Kind::refine : UpdateMessage::Kind::patch, both);
  }
  if (pending_.empty()) return std::nullopt;
  if (pending_.areaFraction() >= kPatchAreaFraction) {
    if (!motionAtHand) return std::nullopt;  // the stream's next motion frame carries it
    markSent(at);
    pending_.clear();
    // A motion frame covers the whole screen, so areas sent crisp earlier need refining again too.
    soft_.addAll();
    return Plan{
        UpdateMessage::Kind::motion, {PixelRect{0, 0, pending_.width(), pending_.height()}}, false};
  }
  if (!spaced(at)) return std::nullopt;
  markSent(at);
  return crisp(UpdateMessage::Kind::patch, pending_);
}

bool UpdatePlanner::mayKey(double at) const {
  return !lastKeyAt_ || at - *lastKeyAt_ >= 1.0 / kKeysPerSecond - kEarlyTolerance;
}

void UpdatePlanner::keySent(double at, int width, int height) {
  lastKeyAt_ = at;
  // At an unchanged size the collected damage stays, so viewers that did not get this key still
  // receive it.
  if (width != pending_.width() || height != pending_.height()) startOver(width, height);
}

void UpdatePlanner::startOver(int width, int height) {
  pending_ = RegionGrid(width, height);
  soft_ = RegionGrid(width, height);
}

}  // namespace vantorel
