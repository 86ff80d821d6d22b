// AppModel: the once-a-second tick and the two status lines.
#include <cmath>
#include <cstdio>

#include "Vantorel/AppModel.h"
#include "core/capture/StreamPolicy.h"

namespace vantorel {

namespace {

constexpr const char* kSeparator = " \u00b7 ";

std::string viewersText(std::int64_t viewers) {
  return std::to_string(viewers) + (viewers == 1 ? " viewer" : " viewers");
}

}  // namespace

// Arms a single timer. The next one is armed only when tick() calls its completion, so ticks never
// overlap and a slow source listing delays the following tick.
void AppModel::scheduleTick() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  ticker_ = environment_.main->after(environment_.tickInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->tick([weak] {
      if (auto self = weak.lock()) self->scheduleTick();
    });
  });
}

// Decimal megabits, rounded to one place: 1234567 bytes are 9.876536 megabits, which scale to
// 98.77, round to 99 and give 9.9.
double AppModel::megabitsPerSecond(std::int64_t bytes) {
  return std::round(static_cast<double>(bytes) * 8 / 1000000 * 10) / 10;
}

void AppModel::tick(std::function<void()> done) {
  viewerCount_.set(broadcaster_->viewerCount() + updates_->viewerCount());
  ++tickCount_;
  const std::int64_t bytesSent = broadcaster_->bytesSent() + updates_->bytesSent();
  // The byte counters are running totals, so the rate comes from the difference since the previous
  // tick.
  measuredMbps_.set(megabitsPerSecond(bytesSent - lastBytesSent_.get()));
  lastBytesSent_.set(bytesSent);

  if (isSharing()) {
    std::int64_t fps = 0;
    // A configured rate is used as it is and bypasses the calculation from viewers, frame size and
    // bandwidth budget.
    if (config().motionFPS) {
      fps = *config().motionFPS;
    } else {
      const auto averageBytes = static_cast<std::int64_t>(capture_->motionBytesAverage());
      // Viewers whose frame in flight has not moved for seconds are not watching: left out.
      fps = StreamPolicy::motionFPS(
          broadcaster_->activeViewerCount() + updates_->activeViewerCount(), averageBytes,
          isWired(), config().budgetMbps, StreamPolicy::defaultFloor, StreamPolicy::defaultCeiling);
    }
    // set() reports whether the value changed, so the log gets a line per change and not per tick.
    if (motionFPS_.set(fps)) {
      logger_.notice("motion rate now %ld fps for %ld viewers on %{public}s", fps, viewerCount(),
                     isWired() ? "Ethernet" : "Wi-Fi");
    }
    capture_->setMotionFPS(fps);
  }

  refreshUploadStatus();

  // While idle, every tenth tick lists the sources again. Presence and the completion then wait
  // for the listing, hence the early return: falling through would run both twice.
  if (!isSharing() && tickCount_ % 10 == 0) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    refreshSources([weak, done = std::move(done)] {
      if (auto self = weak.lock()) self->refreshPresence();
      if (done) done();
    });
    return;
  }
  refreshPresence();
  if (done) done();
}

std::string AppModel::statusLine() const {
  // Checked first, so a start in progress shows as such whatever the sharing flag says.
  if (isStartingShare()) return "Starting\u2026 (waiting for the desktop)";
  if (!isSharing() || !selectedID()) return "Not sharing";
  const CaptureSource* source = findSource(*selectedID());
  if (source == nullptr) return "Not sharing";
  return "Sharing " + sharedTitle_.get().value_or(source->title) + kSeparator +
         viewersText(viewerCount());
}

std::optional<std::string> AppModel::streamLine() const {
  if (!isSharing()) return std::nullopt;
  char mbps[64];
  // Shown without decimals, so a measured 9.9 appears as 10.
  std::snprintf(mbps, sizeof mbps, "%.0f", measuredMbps());
  return std::string(isWired() ? "Ethernet" : "Wi-Fi") + kSeparator + std::to_string(motionFPS()) +
         " fps" + kSeparator + viewersText(viewerCount()) + kSeparator + mbps + " Mbps";
}

}  // namespace vantorel
