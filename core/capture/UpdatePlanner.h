// Decides what the updates stream sends for every delivered frame and every settle-timer tick:
// nothing, a patch of the changed rectangles, a motion frame, or a refine of what was last sent
// at motion quality; and when a key may be made.
//
// The changed area of each frame (its damage, in pixels) is collected on a 16-pixel grid until
// it is sent. When the collected area is under kPatchAreaFraction of the screen it goes out as a
// crisp patch at once, spaced by its share of the motion rate's bandwidth: after a crisp message
// of b bytes the next may follow 1 / motionFPS * min(1, b / m) seconds later, m being the size
// of the stream's motion frames that rate was chosen for (a faster change waits for its turn, and
// nothing of it is lost). The bandwidth policy lowers the motion rate for a full room of large
// motion frames; a patch of a few hundred bytes then still goes out with the next frame instead
// of waiting a motion interval. A larger change goes out as the stream's own motion frame, when the
// stream's pacer sends one of this very frame, so motion costs no second encode and keeps the
// stream's rate. Once the screen has been still for the settle delay, whatever is still
// collected and everything last sent at motion quality goes out crisp as one refine; then
// nothing more until the next change. A change of the screen's size starts over with a key for
// every viewer. Keys for viewers that ask for one are made at most kKeysPerSecond a second.
//
// Times are seconds from one monotonic clock, passed in. A plain value; not thread-safe: the
// capture engine uses it on its sample queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/capture/RegionGrid.h"
#include "core/capture/UpdateMessage.h"

namespace vantorel {

class UpdatePlanner {
 public:
  // Changes below this fraction of the screen go as crisp patches, larger ones as motion.
  static constexpr double kPatchAreaFraction = 0.10;
  // The most rectangles a patch or a refine is merged into.
  static constexpr std::size_t kMaxRects = 12;
  static constexpr double kKeysPerSecond = 4;

  struct Plan {
    UpdateMessage::Kind kind = UpdateMessage::Kind::patch;
    // Patch and refine: the rectangles to encode crisp. Key and motion: the whole screen.
    std::vector<PixelRect> rects;
    // A key every viewer takes.
    bool forAll = false;
  };

  // `motionFPS` is clamped to at least 1.
  UpdatePlanner(std::int64_t motionFPS, double settleDelay);

  // A complete frame of width x height pixels arriving at `at`, with the rectangles that changed
  // since the previous one (pixels; absent: all of it; none, or only empty ones: an unchanged
  // frame, as a tick). `motionAtHand`: the stream's pacer sends this frame as a motion frame.
  std::optional<Plan> frame(int width, int height, const std::optional<std::vector<Rect>>& changed,
                            double at, bool motionAtHand);

  // A settle-timer tick (or an unchanged frame) at `at`.
  std::optional<Plan> tick(double at);

  // Whether a key asked for may be made at `at`, and that one of a width x height screen was
  // (a planner that knew another size starts over at this one, with nothing to send).
  [[nodiscard]] bool mayKey(double at) const;
  void keySent(double at, int width, int height);

  void setMotionFPS(std::int64_t fps);
  [[nodiscard]] std::int64_t motionFPS() const { return motionFPS_; }

  // The message of the last plan went out with `bytes` bytes while the stream's motion frames
  // were `motionFrameBytes` on average (0: not known yet, the next waits a whole motion interval).
  void sent(std::size_t bytes, double motionFrameBytes);

 private:
  std::optional<Plan> decide(double at, bool motionAtHand);
  [[nodiscard]] bool spaced(double at) const;
  void markSent(double at);
  Plan crisp(UpdateMessage::Kind kind, RegionGrid grid);
  void startOver(int width, int height);

  std::int64_t motionFPS_;
  double settleDelay_;
  RegionGrid pending_;  // changed and not yet sent
  RegionGrid soft_;     // last sent at motion quality
  std::optional<double> lastSentAt_;
  // What the message sent at lastSentAt_ takes of one motion interval, 0 to 1.
  double lastShare_ = 1.0;
  std::optional<double> lastChangeAt_;
  std::optional<double> lastKeyAt_;
};

}  // namespace vantorel
