// The capture pipeline: lists what can be shared, runs one capture stream of the chosen source,
// and turns its frames into JPEG frames for the broadcaster.
//
// For every delivered frame the engine measures how much of the picture changed (the dirty
// fraction), asks its FramePacer whether to send, encodes what is to be sent (motion frames at
// `motionScale` and the motion quality, the crisp frame at full size and the crisp quality) and
// hands the JPEG to a one-slot queue that a pump drains into the FrameBroadcaster; when the pump
// falls behind, the waiting frame is replaced by the newer one. A settle timer ticks every 0.1 s
// on the sample queue, so the crisp frame goes out 0.5 to 0.6 s after the last change even when
// the service delivers nothing more.
//
// With an UpdateBroadcaster the engine also makes the updates stream's messages, while anyone
// watches it: its UpdatePlanner turns each frame's damage into crisp patches (each rectangle
// lossless or JPEG by its content, RegionEncoder), reuses the stream's own motion frames for large
// changes, refines what went at motion quality once the screen settles, and makes keys for the
// viewers that ask for one. Messages are published straight from the sample queue.
//
// One engine per process, made by the coordinator with create() and kept for the life of the
// process. Thread-safety: every public member may be called from any thread. The pacer, the kept
// buffer and its crop live on the sample queue ("com.kelvaro.vantorel.capture"); `stateLock_`
// guards the stream and the stream numbers, the three source maps and the last listing, the
// quality settings, the motion-frame average, onStop and the screen history, and is never held
// across a call into the service, an encode, a log line or a callback.
//
// Logs in category "capture": the listing (at default level when its sources differ from the
// last listing's, else at debug level), a capture's start, the size of its first frame and its
// stop at default level, every failure at error level (the texts are in CaptureEngine.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/capture/CaptureError.h"
#include "core/capture/CaptureService.h"
#include "core/capture/CaptureSource.h"
#include "core/capture/FrameBroadcaster.h"
#include "core/capture/FramePacer.h"
#include "core/capture/UpdateBroadcaster.h"
#include "core/capture/UpdatePlanner.h"
#include "core/config/VantorelConfig.h"
#include "core/lookback/ChangedArea.h"
#include "core/lookback/ScreenHistory.h"
#include "core/support/Logger.h"
#include "core/support/Mutex.h"
#include "core/support/Result.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class CaptureEngine : public std::enable_shared_from_this<CaptureEngine> {
 public:
  // Seconds from one monotonic clock (the frame-timing clock).
  using Clock = std::function<double()>;

  // steady_clock in seconds.
  static double uptime();

  // A ready engine: the settle timer and the pump already run. `service` is the platform's
  // capture service; `clock` is read at every settle tick (tests pass their own). Frames are
  // paced by the time the service stamps on them (CaptureSample::time, the same clock). Both
  // pointers must be non-null. `updates`, when given, receives the updates stream.
  static std::shared_ptr<CaptureEngine> create(
      std::shared_ptr<FrameBroadcaster> broadcaster, std::shared_ptr<CaptureService> service,
      Clock clock = &CaptureEngine::uptime, std::shared_ptr<UpdateBroadcaster> updates = nullptr);

  // Cancels the settle timer and finishes the hand-over queue (a frame still waiting is dropped);
  // a running stream is released, which stops it quietly.
  ~CaptureEngine();

  CaptureEngine(const CaptureEngine&) = delete;
  CaptureEngine& operator=(const CaptureEngine&) = delete;

  // Lists the shareable displays, windows and applications (leaving out the windows and the
  // application entry of `excludingBundleID`), replaces the three source maps with this listing
  // and completes with the entries in menu order. Display entries are titled
  // "Display <n>[ (main)] <w>×<h>" (n counting from 1 in the service's order, points), or with
  // the service's chosen-at-start title; windows with such a title are listed as they are.
  // Fails with noPermission carrying the service's text (and logs it) when the service cannot
  // list; the maps are then unchanged. `completion` runs once, on the capture service's queue.
  void listSources(
      std::optional<std::string> excludingBundleID,
      std::function<void(Result<std::vector<CaptureSource>, CaptureError>)> completion);

  // Stops any running stream (as stop() does), then starts one of `source`, which must come from
  // the latest listing (matched by id), at config.scale times its size in points (at least 2 x 2
  // pixels), config.fps frames a second at most, BGRA, with the cursor, queue depth 5. Takes the
  // crisp and motion qualities and the motion scale (1 / config.scale) from `config`, and starts a
  // fresh pacer (motion rate config.motionFPS, else 8) with no kept frame.
  // Fails with CaptureError::unknownSource (nothing logged, nothing running) or with the service's
  // error (logged when the stream itself does not start). `completion` runs once, on the capture
  // service's queue (or on the caller's thread for unknownSource when nothing was running).
  void start(CaptureSource source, VantorelConfig config,
             std::function<void(Result<void, CaptureStartError>)> completion)
      VANTOREL_EXCLUDES(stateLock_);

  // Stops the running stream, if any, and forgets the kept frame; frames the stream still
  // delivers while it stops are dropped. Never fails and never calls onStop. `completion`
  // (optional) runs once when the stream has stopped, on the capture service's queue, or at once on
  // the caller's thread when nothing was running.
  void stop(std::function<void()> completion = {}) VANTOREL_EXCLUDES(stateLock_);

  // Sets the pacer's motion rate (values below 1 count as 1), shortly after, on the sample queue.
  void setMotionFPS(std::int64_t fps);

  // Called, on the capture service's queue, with the service's error when the service stops the
  // stream by itself (source gone, display server gone); the kept frame is forgotten then too, so
  // nothing more is sent. Never called for stop(). Set it before
  // capture starts; replacing it later is safe.
  void setOnStop(std::function<void(std::optional<CaptureServiceError>)> onStop)
      VANTOREL_EXCLUDES(stateLock_);

  // Where every crisp frame is kept for viewers to look back at, with the share of the picture
  // that changed since the last one kept (none: nothing is kept). Safe to set at any time.
  void setScreenHistory(std::shared_ptr<ScreenHistory> history) VANTOREL_EXCLUDES(stateLock_);

  // The running average size in bytes of the encoded motion frames (0 before the first): the
  // first motion frame of n bytes sets it to n, each later one of m bytes makes it
  // 0.8 * average + 0.2 * m. Read under the state lock.
  double motionBytesAverage() const VANTOREL_EXCLUDES(stateLock_);

  // The fraction of a width x height buffer that the frame's dirty rectangles cover, each scaled
  // by the frame's scale factor (1.0 when absent) and counted as often as it is listed, at most
  // 1.0. Absent when there is no frame information, no dirty-rectangle list, or no pixels.
  // Rectangles with a coordinate that is not finite are skipped; sizes count by magnitude.
  static std::optional<double> dirtyFraction(const std::optional<CaptureFrameInfo>& info, int width,
                                             int height);

  // The sample queue, where frames are handled.
  const std::shared_ptr<SerialQueue>& sampleQueue() const { return sampleQueue_; }

  // What the current stream shares when the desktop chose it at start (CaptureStream's
  // sharedTitle); none without a stream or for a source chosen in the menu.
  [[nodiscard]] std::optional<std::string> sharedTitle() const VANTOREL_EXCLUDES(stateLock_);

  // Test hook: returns once every frame delivered so far has been handled and every encoded
  // frame has reached the broadcaster. Must not be called from the sample queue.
  void waitUntilIdleForTesting() const;

 private:
  class FrameSlot;
  struct AppTarget {
    CaptureApplication application;
    CaptureDisplay display;
  };

  CaptureEngine(std::shared_ptr<FrameBroadcaster> broadcaster,
                std::shared_ptr<CaptureService> service, Clock clock,
                std::shared_ptr<UpdateBroadcaster> updates);

  void finishListing(
      const ShareableContent& content, const std::optional<std::string>& excludingBundleID,
      const std::function<void(Result<std::vector<CaptureSource>, CaptureError>)>& completion)
      VANTOREL_EXCLUDES(stateLock_);
  void startAfterStop(const CaptureSource& source, const VantorelConfig& config,
                      const std::function<void(Result<void, CaptureStartError>)>& completion)
      VANTOREL_EXCLUDES(stateLock_);
  void streamStopped(const CaptureStream* stream, const CaptureServiceError& error)
      VANTOREL_EXCLUDES(stateLock_);

  // On the sample queue. `generation` is the number of the stream that delivered the sample;
  // samples of any stream but the current one are dropped.
  void handleSample(std::uint64_t generation, const CaptureSample& sample)
      VANTOREL_EXCLUDES(stateLock_);
  // Encodes and hands on what the pacer asked for; returns the motion frame when it made one.
  Frame act(FramePacer::Action action) VANTOREL_EXCLUDES(stateLock_);
  // `changed`: the frame's dirty rectangles in buffer pixels, absent when not located.
  void noteChangeSinceKept(const std::optional<std::vector<Rect>>& changed, int width, int height);
  void keepSettledScreen(const Frame& jpeg) VANTOREL_EXCLUDES(stateLock_);
  // Logs the size of the current stream's first frame once, from the kept buffer and crop.
  void logFirstFrameSize();

  // The updates stream, on the sample queue. `changed` is in buffer pixels (absent: all of it);
  // `motion` the stream's motion frame of this very frame, if it made one.
  void updateAfterFrame(const std::optional<std::vector<Rect>>& changed, double at,
                        const Frame& motion);
  void updateAfterTick(double at);
  // A key for the viewers waiting for one, when one was asked for and may be made now.
  void sendRequestedKey(double at);
  // Encodes and publishes `plan`; returns the message's size (0 when none could be made).
  std::size_t sendUpdate(const UpdatePlanner::Plan& plan, const Frame& motion);
  // sendUpdate() for the planner's own plans, telling it what the message took of the bandwidth
  // the motion rate was chosen for.
  void sendPlanned(const UpdatePlanner::Plan& plan, const Frame& motion);
  // The key, patch or refine of `plan`, its rectangles encoded from the kept buffer; null when
  // an encode failed (a key is then asked for again).
  std::shared_ptr<const UpdateMessage> crispMessage(const UpdatePlanner::Plan& plan,
                                                    const PixelRect& screen)
      VANTOREL_EXCLUDES(stateLock_);
  // The part of the kept buffer the viewers see, in buffer pixels: the crop, else all of it.
  [[nodiscard]] PixelRect screenArea() const;
  [[nodiscard]] bool updatesWatched() const;

  // Constant after construction.
  const std::shared_ptr<FrameBroadcaster> broadcaster_;
  const std::shared_ptr<CaptureService> service_;
  const Clock clock_;
  const std::shared_ptr<UpdateBroadcaster> updates_;  // may be null
  const Logger logger_{"capture"};
  const std::shared_ptr<SerialQueue> sampleQueue_;
  const std::shared_ptr<FrameSlot> frameSlot_;  // the one-slot hand-over to the pump
  TaskHandle settleTimer_;                      // set once in create()

  mutable Mutex stateLock_;
  std::shared_ptr<CaptureStream> stream_ VANTOREL_GUARDED_BY(stateLock_);
  // The number of `stream_` (streams are numbered from 1 as they are made), 0 while there is
  // none. A stream's frames are handled only while it is the current one, so a frame that a
  // stopping stream still delivers is never kept or encoded.
  std::uint64_t streamGeneration_ VANTOREL_GUARDED_BY(stateLock_) = 0;
  // The number of the last stream made.
  std::uint64_t lastGeneration_ VANTOREL_GUARDED_BY(stateLock_) = 0;
  std::map<std::string, CaptureDisplay> displays_ VANTOREL_GUARDED_BY(stateLock_);
  std::map<std::string, CaptureWindow> windows_ VANTOREL_GUARDED_BY(stateLock_);
  std::map<std::string, AppTarget> apps_ VANTOREL_GUARDED_BY(stateLock_);
  // The last listing's sources, in menu order.
  std::vector<CaptureSource> lastListed_ VANTOREL_GUARDED_BY(stateLock_);
  double crispQuality_ VANTOREL_GUARDED_BY(stateLock_) = 0.92;
  double motionQuality_ VANTOREL_GUARDED_BY(stateLock_) = 0.7;
  double motionScale_ VANTOREL_GUARDED_BY(stateLock_) = 0.5;
  double motionBytesAverage_ VANTOREL_GUARDED_BY(stateLock_) = 0;
  std::function<void(std::optional<CaptureServiceError>)> onStop_ VANTOREL_GUARDED_BY(stateLock_);
  std::shared_ptr<ScreenHistory> screenHistory_ VANTOREL_GUARDED_BY(stateLock_);

  // Only on the sample queue.
  FramePacer pacer_{8, 0.5, 2};
  UpdatePlanner planner_{8, 0.5};
  std::shared_ptr<PixelBuffer> lastBuffer_;
  std::optional<Rect> lastCrop_;
  ChangedArea changedSinceKept_;             // since the last crisp frame
  std::optional<std::string> unsizedTitle_;  // the current stream's title until its first frame
};

}  // namespace vantorel
