/*
 * Turns captured screen frames into JPEGs for the broadcaster and, while an updates stream has
 * viewers, into messages that carry the changed rectangles. Samples and a 0.1 s timer run on one
 * serial queue, where the pacer chooses between skipping, a scaled-down motion frame and a
 * full-size crisp one, and the planner decides what the updates stream gets. The pacer, the
 * planner and the kept buffer belong to that queue, while the source lists, the qualities and the
 * current stream are guarded by `stateLock_`. A source must have been listed before it can be
 * started, because start looks its id up in the last listing. Finished JPEGs leave through a
 * one-frame slot, so a slow broadcaster does not hold up the capture.
 */
#include "core/capture/CaptureEngine.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "core/capture/PixelBufferJPEGEncoder.h"
#include "core/capture/RegionEncoder.h"

namespace vantorel {

namespace {

// Given to both the pacer and the planner, so the two streams judge a settled screen by the same
// delay.
constexpr double kSettleDelay = 0.5;
constexpr std::int64_t kDefaultMotionFPS = 8;
constexpr std::int64_t kMinorFPS = 2;
// A still screen may bring no new sample, so this timer is what lets the settle delay run out; a
// settled screen can be noticed up to one interval late.
constexpr double kSettleTimerInterval = 0.1;
constexpr int kQueueDepth = 5;
// Rectangles of the updates stream larger than this on a side are cut into tiles of kTile
// pixels, so each part gets the codec its own content calls for (a photo in a page of text).
constexpr int kTile = 256;
constexpr int kMaxUntiled = 512;

// The frame's dirty rectangles in buffer pixels (sizes made positive), or absent when the service
// did not locate the change.
std::optional<std::vector<Rect>> dirtyPixels(const std::optional<CaptureFrameInfo>& info) {
  // Absent and empty differ: absent means the change could be anywhere, while an empty list means
  // the service named no changed area.
  if (!info || !info->dirtyRects) return std::nullopt;
  const double f = info->scaleFactor.value_or(1.0);
  std::vector<Rect> pixels;
  pixels.reserve(info->dirtyRects->size());
  for (const Rect& r : *info->dirtyRects) {
    // A rectangle with x 100 and width -20 covers 80 to 100; at factor 2 it becomes x 160, width
    // 40.
    pixels.push_back({std::min(r.x, r.x + r.width) * f, std::min(r.y, r.y + r.height) * f,
                      std::fabs(r.width) * f, std::fabs(r.height) * f});
  }
  return pixels;
}

// `rect` as tiles of at most kTile x kTile when it is larger than kMaxUntiled on a side.
std::vector<PixelRect> tiled(const PixelRect& rect) {
  // A 600x300 rectangle exceeds the limit in width, so it is cut into columns of 256, 256 and 88
  // and rows of 256 and 44, six tiles in all. One of 512x512 stays whole.
  if (rect.width <= kMaxUntiled && rect.height <= kMaxUntiled) return {rect};
  std::vector<PixelRect> tiles;
  for (int y = rect.y; y < rect.y + rect.height; y += kTile) {
    for (int x = rect.x; x < rect.x + rect.width; x += kTile) {
      tiles.push_back(PixelRect{x, y, std::min(kTile, rect.x + rect.width - x),
                                std::min(kTile, rect.y + rect.height - y)});
    }
  }
  return tiles;
}

// A length in points as the display titles show it: a decimal integer.
std::string pointsText(double points) {
  // llround has no defined result for NaN or infinity.
  if (!std::isfinite(points)) return "0";
  return std::to_string(std::llround(points));
}

// max(2, round(scale * points)) pixels, within int.
int pixelLength(double scale, double points) {
  const double pixels = std::round(scale * points);
  // Written as a negation so that NaN, for which every comparison is false, also ends up as 2.
  if (!(pixels >= 2)) return 2;
  // Compared before the cast, because converting a double beyond int's range is undefined.
  return pixels >= INT_MAX ? INT_MAX : static_cast<int>(pixels);
}

// Empty names and bundle ids are left unset, so the code that picks windows sees them as missing
// and not as an empty text.
WindowCandidate candidateOf(const CaptureWindow& window) {
  WindowCandidate candidate;
  candidate.windowID = window.windowID;
  candidate.title = window.title;
  if (const auto& app = window.owningApplication) {
    if (!app->applicationName.empty()) candidate.appName = app->applicationName;
    if (!app->bundleID.empty()) candidate.bundleID = app->bundleID;
    candidate.processID = app->processID;
  }
  candidate.layer = window.layer;
  candidate.frame = window.frame;
  candidate.hasApp = window.owningApplication.has_value();
  return candidate;
}

// Callers may pass no completion, and calling an empty std::function would throw.
template <typename Completion, typename Value>
void complete(const Completion& completion, Value&& value) {
  if (completion) completion(std::forward<Value>(value));
}

}  // namespace

// The hand-over between encoding and the broadcaster: holds at most one frame waiting for the
// pump; putting a frame in while one waits replaces it. The pump runs on its own queue and
// publishes the frames one at a time, in order. Thread-safe: `lock_` guards the waiting frame and
// the pump's and the hand-over's state, and is never held while a frame is published.
class CaptureEngine::FrameSlot : public std::enable_shared_from_this<FrameSlot> {
 public:
  explicit FrameSlot(std::shared_ptr<FrameBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)), pump_("com.kelvaro.vantorel.capture.pump") {}

  // If B and then C arrive while A is being published, C replaces B and the viewers get A and C.
  // The caller does not wait for the broadcaster.
  void put(Frame frame) VANTOREL_EXCLUDES(lock_) {
    bool startPump = false;
    {
      MutexLock hold(lock_);
      if (finished_) return;
      pending_ = std::move(frame);  // a frame still waiting is dropped
      // At most one drain is queued or running at a time; one that is already active will find the
      // new frame itself.
      startPump = !pumping_;
      pumping_ = true;
    }
    // The shared pointer keeps the slot alive until the drain has ended, even when the engine is
    // gone by then.
    if (startPump) pump_.async([self = shared_from_this()] { self->drain(); });
  }

  // Ends the hand-over: a waiting frame is dropped and nothing more is published.
  void finish() VANTOREL_EXCLUDES(lock_) {
    // A frame that drain has already taken out is past this point and still goes out.
    MutexLock hold(lock_);
    finished_ = true;
    pending_.reset();
  }

  // Returns once the pump has published everything put in so far.
  void waitUntilDrained() const {
    pump_.sync([] {});
  }

 private:
  // The check for a waiting frame and the clearing of `pumping_` share one hold of the lock.
  // Either this loop sees a new frame, or put sees `pumping_` false and starts another drain; with
  // two separate holds a frame could be left lying.
  void drain() VANTOREL_EXCLUDES(lock_) {
    for (;;) {
      Frame frame;
      {
        MutexLock hold(lock_);
        if (finished_ || !pending_) {
          pending_.reset();
          pumping_ = false;
          return;
        }
        frame = std::move(pending_);
        pending_.reset();
      }
      broadcaster_->publish(std::move(frame));
    }
  }

  // Constant after construction.
  const std::shared_ptr<FrameBroadcaster> broadcaster_;
  SerialQueue pump_;

  Mutex lock_;
  Frame pending_ VANTOREL_GUARDED_BY(lock_);
  bool pumping_ VANTOREL_GUARDED_BY(lock_) = false;  // a drain is queued or running
  bool finished_ VANTOREL_GUARDED_BY(lock_) = false;
};

// Seconds on the steady clock, which does not jump when the system time is set. Only differences
// between readings mean anything.
double CaptureEngine::uptime() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CaptureEngine::CaptureEngine(std::shared_ptr<FrameBroadcaster> broadcaster,
                             std::shared_ptr<CaptureService> service, Clock clock,
                             std::shared_ptr<UpdateBroadcaster> updates)
    : broadcaster_(std::move(broadcaster)),
      service_(std::move(service)),
      clock_(std::move(clock)),
      updates_(std::move(updates)),
      sampleQueue_(std::make_shared<SerialQueue>("com.kelvaro.vantorel.capture")),
      frameSlot_(std::make_shared<FrameSlot>(broadcaster_)) {}

// Construction takes two steps because the timer needs a weak pointer to the engine, which exists
// only once a shared pointer owns it.
std::shared_ptr<CaptureEngine> CaptureEngine::create(std::shared_ptr<FrameBroadcaster> broadcaster,
                                                     std::shared_ptr<CaptureService> service,
                                                     Clock clock,
                                                     std::shared_ptr<UpdateBroadcaster> updates) {
  std::shared_ptr<CaptureEngine> engine(new CaptureEngine(
      std::move(broadcaster), std::move(service), std::move(clock), std::move(updates)));
  // A strong pointer in the timer's callback would keep the engine alive through its own timer,
  // and the destructor would never run.
  std::weak_ptr<CaptureEngine> weak = engine;
  engine->settleTimer_ =
      engine->sampleQueue_->repeating(kSettleTimerInterval, kSettleTimerInterval, [weak] {
        if (auto self = weak.lock()) {
          // The pacer and the planner get this time from ticks and `sample.time` from frames, so
          // the clock must count from the same origin as the samples.
          const double now = self->clock_();
          self->act(self->pacer_.tick(now));
          self->updateAfterTick(now);
        }
      });
  return engine;
}

// The slot can outlive the engine while a drain holds it, so it is told to publish nothing
// further.
CaptureEngine::~CaptureEngine() {
  settleTimer_.cancel();
  frameSlot_->finish();
}

void CaptureEngine::listSources(
    std::optional<std::string> excludingBundleID,
    std::function<void(Result<std::vector<CaptureSource>, CaptureError>)> completion) {
  ShareableContentOptions options;
  options.excludesDesktopWindows = true;
  options.onScreenWindowsOnly = true;
  // Holding the engine strongly keeps it alive until the service has answered.
  service_->shareableContent(options, [self = shared_from_this(),
                                       excludingBundleID = std::move(excludingBundleID),
                                       completion = std::move(completion)](
                                          Result<ShareableContent, CaptureServiceError> content) {
    if (!content) {
      self->logger_.error("shareable content failed: %{public}s", content.error().description());
      // Whatever the cause, a failed listing is passed on as a missing permission, with the
      // service's own description.
      complete(completion, failure(CaptureError::noPermission(content.error().description())));
      return;
    }
    self->finishListing(*content, excludingBundleID, completion);
  });
}

// Builds the menu entries together with the maps from id to display, window or app that
// startAfterStop searches. An entry is added only along with its map record, so what the menu
// shows can be looked up.
void CaptureEngine::finishListing(
    const ShareableContent& content, const std::optional<std::string>& excludingBundleID,
    const std::function<void(Result<std::vector<CaptureSource>, CaptureError>)>& completion) {
  std::vector<CaptureSource> entries;

  std::map<std::string, CaptureDisplay> displays;
  std::size_t position = 0;
  for (const CaptureDisplay& display : content.displays) {
    ++position;
    std::string id = CaptureSource::displayID(display.displayID);
    displays.insert_or_assign(id, display);
    // Positions count from 1: a main display of 1920x1080 points in first place reads "Display 1
    // (main) 1920×1080", unless the service supplies a title.
    std::string title = display.chosenAtStartTitle.value_or(
        "Display " + std::to_string(position) + (display.isMain ? " (main)" : "") + " " +
        pointsText(display.frame.width) + "×" + pointsText(display.frame.height));
    entries.push_back(CaptureSource{std::move(id), CaptureSource::Kind::display, std::move(title),
                                    display.frame.size()});
  }

  std::vector<WindowCandidate> candidates;
  // Points into `content`, so it is valid only during this call; what must last is copied into
  // `windows`.
  std::map<std::string, const CaptureWindow*> windowLookup;
  std::map<std::string, CaptureWindow> windows;
  for (const CaptureWindow& window : content.windows) {
    std::string id = CaptureSource::windowID(window.windowID);
    // A window chosen at the start of sharing skips the selection in windowSources and keeps its
    // given title. try_emplace reports whether the id is new, so a repeated window gets a single
    // entry.
    if (window.chosenAtStartTitle) {
      if (windows.try_emplace(id, window).second) {
        entries.push_back(CaptureSource{std::move(id), CaptureSource::Kind::window,
                                        *window.chosenAtStartTitle, window.frame.size()});
      }
      continue;
    }
    candidates.push_back(candidateOf(window));
    windowLookup.try_emplace(std::move(id), &window);
  }
  for (CaptureSource& entry : CaptureSource::windowSources(candidates, excludingBundleID)) {
    const auto found = windowLookup.find(entry.id);
    if (found == windowLookup.end()) continue;
    windows.insert_or_assign(entry.id, *found->second);
    entries.push_back(std::move(entry));
  }

  std::vector<DisplayCandidate> displayCandidates;
  std::map<std::uint32_t, const CaptureDisplay*> displayLookup;
  for (const CaptureDisplay& display : content.displays) {
    displayCandidates.push_back(DisplayCandidate{display.displayID, display.frame, display.isMain});
    displayLookup.try_emplace(display.displayID, &display);
  }
  std::map<std::int32_t, const CaptureApplication*> appLookup;
  for (const CaptureApplication& app : content.applications) {
    appLookup.try_emplace(app.processID, &app);
  }
  std::map<std::string, AppTarget> apps;
  for (AppSource& app :
       CaptureSource::appSources(candidates, displayCandidates, excludingBundleID)) {
    // A filter for an app needs both the application and its display, so an app that lacks either
    // is left out of the menu.
    const auto application = appLookup.find(app.processID);
    const auto display = displayLookup.find(app.displayID);
    if (application == appLookup.end() || display == displayLookup.end()) continue;
    apps.insert_or_assign(app.source.id, AppTarget{*application->second, *display->second});
    entries.push_back(std::move(app.source));
  }

  // Counted now because the maps are moved away below, before the log line is written.
  const long displayCount = static_cast<long>(displays.size());
  const long windowCount = static_cast<long>(windows.size());
  const long appCount = static_cast<long>(apps.size());
  std::vector<CaptureSource> listed = CaptureSource::menuOrder(std::move(entries));
  bool changed = false;
  {
    // The three maps are replaced under one hold, so a start sees either the old listing or the
    // new one. An id that is no longer listed cannot be started afterwards.
    MutexLock hold(stateLock_);
    displays_ = std::move(displays);
    windows_ = std::move(windows);
    apps_ = std::move(apps);
    changed = listed != lastListed_;
    if (changed) lastListed_ = listed;
  }
  // The menu re-lists every few seconds; only a different list is worth a line by default.
  const LogLevel level = changed ? LogLevel::notice : LogLevel::debug;
  logger_.log(level, "sources: %ld displays, %ld windows, %ld apps", displayCount, windowCount,
              appCount);
  complete(completion, std::move(listed));
}

// Stops first, so two streams do not run side by side. With nothing running, stop calls its
// completion at once and the start goes straight on.
void CaptureEngine::start(CaptureSource source, VantorelConfig config,
                          std::function<void(Result<void, CaptureStartError>)> completion) {
  stop([self = shared_from_this(), source = std::move(source), config = std::move(config),
        completion = std::move(completion)] { self->startAfterStop(source, config, completion); });
}

void CaptureEngine::startAfterStop(
    const CaptureSource& source, const VantorelConfig& config,
    const std::function<void(Result<void, CaptureStartError>)>& completion) {
  std::optional<CaptureFilter> filter;
  std::uint64_t generation = 0;
  {
    MutexLock hold(stateLock_);
    // Each start takes a new number, which its sample handler carries. handleSample compares it
    // with `streamGeneration_` and so drops late frames of an earlier stream.
    generation = ++lastGeneration_;
    if (auto display = displays_.find(source.id); display != displays_.end()) {
      filter = CaptureFilter::ofDisplay(display->second);
    } else if (auto window = windows_.find(source.id); window != windows_.end()) {
      filter = CaptureFilter::ofWindow(window->second);
    } else if (auto app = apps_.find(source.id); app != apps_.end()) {
      filter = CaptureFilter::ofApplication(app->second.application, app->second.display);
    }
  }
  if (!filter) {
    complete(completion, failure(CaptureStartError(CaptureError::unknownSource())));
    return;
  }

  // At least 1, since the frame interval divides by it: 20 gives 0.05 s.
  const std::int64_t fps = std::max<std::int64_t>(config.fps, 1);
  CaptureStreamConfiguration configuration;
  // The stream delivers scaled pixels: a source 960 points wide at scale 2 is captured 1920 pixels
  // wide.
  configuration.width = pixelLength(config.scale, source.size.width);
  configuration.height = pixelLength(config.scale, source.size.height);
  configuration.pixelFormat = PixelBuffer::kFormatBGRA;
  configuration.showsCursor = true;
  configuration.capturesAudio = false;
  configuration.queueDepth = kQueueDepth;
  configuration.minimumFrameInterval = 1.0 / static_cast<double>(fps);
  configuration.scalesToFit = true;

  // The engine owns the stream, and the stream's handlers refer back to the engine; strong
  // pointers there would keep both alive for good.
  std::weak_ptr<CaptureEngine> weak = weak_from_this();
  CaptureStreamHandlers handlers;
  handlers.onSample = [weak, generation](const CaptureSample& sample) {
    if (auto self = weak.lock()) self->handleSample(generation, sample);
  };
  handlers.onStopped = [weak](const CaptureStream* stream, const CaptureServiceError& error) {
    if (auto self = weak.lock()) self->streamStopped(stream, error);
  };
  auto made = service_->makeStream(*filter, configuration, sampleQueue_, std::move(handlers));
  if (!made) {
    complete(completion, failure(CaptureStartError(made.error())));
    return;
  }
  std::shared_ptr<CaptureStream> stream = std::move(*made);

  {
    MutexLock hold(stateLock_);
    // Stored before the stream is started, so that its first frames already find their generation
    // and are not dropped.
    stream_ = stream;
    streamGeneration_ = generation;
    crispQuality_ = config.jpegQuality;
    motionQuality_ = config.motionQuality;
    // Brings motion frames back to one pixel per point: scale 2 gives 0.5, so a 1920 pixel buffer
    // is encoded 960 wide.
    motionScale_ = 1.0 / config.scale;
  }
  const std::int64_t motionFPS = config.motionFPS.value_or(kDefaultMotionFPS);
  // Queued before the stream starts, so the first samples on this queue meet a fresh pacer and
  // planner and no buffer of the previous source. The rate from the configuration also replaces
  // one set earlier; a setMotionFPS call must come after the start to last.
  sampleQueue_->async([weak, motionFPS, title = source.title] {
    if (auto self = weak.lock()) {
      self->pacer_ = FramePacer(motionFPS, kSettleDelay, kMinorFPS);
      self->planner_ = UpdatePlanner(motionFPS, kSettleDelay);
      self->lastBuffer_.reset();
      self->lastCrop_.reset();
      self->changedSinceKept_.addAll();  // a new source's first screen is a new screen
      self->unsizedTitle_ = title;
    }
  });

  std::weak_ptr<CaptureStream> weakStream = stream;
  stream->start([self = shared_from_this(), weakStream, title = source.title, fps,
                 completion](Result<void, CaptureServiceError> started) {
    if (started) {
      self->logger_.notice("capturing %{public}s at %ld fps", title, static_cast<long>(fps));
      complete(completion, Result<void, CaptureStartError>());
      return;
    }
    {
      MutexLock hold(self->stateLock_);
      // Another start or stop may have run in the meantime, so the state is cleared only if it
      // still belongs to the stream that failed.
      if (auto running = weakStream.lock(); running && running == self->stream_) {
        self->stream_.reset();
        self->streamGeneration_ = 0;
      }
    }
    self->logger_.error("startCapture failed for %{public}s: %{public}s", title,
                        started.error().description());
    complete(completion, failure(CaptureStartError(started.error())));
  });
}

// Forgets the stream first and asks it to stop afterwards, so frames that arrive in between no
// longer match the generation. Without a stream, the completion runs directly in the caller.
void CaptureEngine::stop(std::function<void()> completion) {
  std::shared_ptr<CaptureStream> stream;
  {
    MutexLock hold(stateLock_);
    stream = std::move(stream_);
    stream_.reset();
    streamGeneration_ = 0;  // from here on its frames are dropped
  }
  if (!stream) {
    if (completion) completion();
    return;
  }
  // Frames already queued run first; later ones are dropped, so the kept frame stays forgotten.
  sampleQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->lastBuffer_.reset();
      self->lastCrop_.reset();
      self->changedSinceKept_.addAll();  // a new source's first screen is a new screen
    }
  });
  // The completion keeps the stream alive until it has stopped.
  stream->stop([self = shared_from_this(), stream,
                completion = std::move(completion)](Result<void, CaptureServiceError> stopped) {
    if (stopped) {
      self->logger_.notice("capture stopped");
    } else {
      self->logger_.error("stopCapture: %{public}s", stopped.error().description());
    }
    // Runs after a failed stop too, so a start that waits on it still goes on.
    if (completion) completion();
  });
}

// The pacer and the planner belong to the sample queue, so the change is queued behind the frames
// already waiting there.
void CaptureEngine::setMotionFPS(std::int64_t fps) {
  sampleQueue_->async([weak = weak_from_this(), fps] {
    if (auto self = weak.lock()) {
      self->pacer_.setMotionFPS(std::max<std::int64_t>(fps, 1));
      self->planner_.setMotionFPS(fps);
    }
  });
}

// streamStopped copies the function under the lock and calls it outside, so it may call back into
// the engine.
void CaptureEngine::setOnStop(std::function<void(std::optional<CaptureServiceError>)> onStop) {
  MutexLock hold(stateLock_);
  onStop_ = std::move(onStop);
}

double CaptureEngine::motionBytesAverage() const {
  MutexLock hold(stateLock_);
  return motionBytesAverage_;
}

void CaptureEngine::streamStopped(const CaptureStream* stream, const CaptureServiceError& error) {
  logger_.error("stream stopped: %{public}s", error.description());
  std::function<void(std::optional<CaptureServiceError>)> onStop;
  std::shared_ptr<CaptureStream> released;  // let go of outside the lock
  {
    MutexLock hold(stateLock_);
    // A late report from a stream that has already been replaced must not clear the current one.
    if (stream_ && stream_.get() == stream) {
      released = std::move(stream_);
      stream_.reset();
      streamGeneration_ = 0;
    }
    onStop = onStop_;
  }
  if (released) {
    sampleQueue_->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->lastBuffer_.reset();
        self->lastCrop_.reset();
      }
    });
  }
  if (onStop) onStop(error);
}

// The changed share of the frame, or absent when the change was not located. At factor 2, a
// rectangle of 100x50 points covers 20000 pixels, about 0.0096 of 1920x1080. Overlapping
// rectangles count twice, which is why the result is capped at 1.
std::optional<double> CaptureEngine::dirtyFraction(const std::optional<CaptureFrameInfo>& info,
                                                   int width, int height) {
  if (!info || !info->dirtyRects) return std::nullopt;
  const double factor = info->scaleFactor.value_or(1.0);
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  if (!(pixels > 0)) return std::nullopt;
  double sum = 0;
  for (const Rect& rect : *info->dirtyRects) {
    // One NaN would spoil the whole sum, so such a rectangle is left out.
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y) || !std::isfinite(rect.width) ||
        !std::isfinite(rect.height)) {
      continue;
    }
    sum += factor * factor * std::fabs(rect.width) * std::fabs(rect.height);
  }
  return std::min(sum / pixels, 1.0);
}

// Must run on the sample queue, since it changes the kept buffer, the pacer and the planner
// without a lock.
void CaptureEngine::handleSample(std::uint64_t generation, const CaptureSample& sample) {
  if (!sample.buffer) return;
  {
    MutexLock hold(stateLock_);
    if (generation != streamGeneration_) return;  // a stopped (or stopping) stream's frame
  }
  const std::optional<CaptureFrameInfo>& info = sample.info;
  // A sample that brings no status is treated as a complete frame, so its picture is used.
  const CaptureFrameStatus status =
      info && info->status ? *info->status : CaptureFrameStatus::complete;
  // Relies on the order of the enum: any status after idle brings no usable picture here.
  if (static_cast<int>(status) > static_cast<int>(CaptureFrameStatus::idle)) return;
  const bool idle = status == CaptureFrameStatus::idle;

  std::optional<double> fraction;
  std::optional<std::vector<Rect>> changed;
  if (!idle) {
    std::optional<Rect> crop;
    if (info && info->contentRect && info->scaleFactor) {
      const Rect& r = *info->contentRect;
      const double f = *info->scaleFactor;
      crop = Rect{r.x * f, r.y * f, r.width * f, r.height * f};
    }
    // An idle sample leaves the kept buffer alone, so a later crisp frame is made from the last
    // changed picture.
    lastBuffer_ = sample.buffer;
    lastCrop_ = crop;
    // Reads the buffer and the crop just stored, so it has to come after them.
    logFirstFrameSize();
    fraction = dirtyFraction(info, sample.buffer->width(), sample.buffer->height());
    changed = dirtyPixels(info);
    // Must come before the pacer acts: a crisp frame sent for this sample reads the tally of
    // changes and clears it, and this change has to be part of that.
    noteChangeSinceKept(changed, sample.buffer->width(), sample.buffer->height());
  }
  // Paced by the frame's own time, not by when this queue got to it: a grab or an encode that
  // takes a few milliseconds would otherwise make the next frame of a steady 1/fps cadence look
  // early and be skipped.
  const Frame motion = act(pacer_.frame(FramePacer::change(fraction, idle), sample.time));
  if (idle) {
    updateAfterTick(sample.time);
  } else {
    updateAfterFrame(changed, sample.time, motion);
  }
}

// The stream is copied under the lock and asked outside it, so a slow answer does not block other
// users of the state.
std::optional<std::string> CaptureEngine::sharedTitle() const {
  std::shared_ptr<CaptureStream> stream;
  {
    MutexLock hold(stateLock_);
    stream = stream_;
  }
  return stream ? stream->sharedTitle() : std::nullopt;
}

// Logs once per start: the title is set when a stream is made and cleared here after its first
// picture.
void CaptureEngine::logFirstFrameSize() {
  if (!unsizedTitle_) return;
  long width = static_cast<long>(lastBuffer_->width());
  long height = static_cast<long>(lastBuffer_->height());
  if (lastCrop_) {
    width = std::lround(lastCrop_->width);
    height = std::lround(lastCrop_->height);
  }
  logger_.notice("frames of %{public}s are %ldx%ld", *unsizedTitle_, width, height);
  unsizedTitle_.reset();
}

// Encodes the kept buffer as the pacer asks and hands the JPEG to the slot. Returns the frame only
// for motion, because the updates stream can reuse that JPEG; a skip, a failed encode and a crisp
// frame all give null.
Frame CaptureEngine::act(FramePacer::Action action) {
  if (action == FramePacer::Action::skip || !lastBuffer_) return nullptr;
  const bool crisp = action == FramePacer::Action::sendCrisp;
  double quality = 0;
  double scale = 1.0;
  {
    // The settings are copied out so that the encode, the slow part, runs without the lock.
    MutexLock hold(stateLock_);
    quality = crisp ? crispQuality_ : motionQuality_;
    scale = crisp ? 1.0 : motionScale_;
  }
  auto jpeg = PixelBufferJPEGEncoder::encode(*lastBuffer_, quality, lastCrop_, scale);
  if (!jpeg) {
    logger_.error("encode failed %ldx%ld: %{public}s", static_cast<long>(lastBuffer_->width()),
                  static_cast<long>(lastBuffer_->height()), jpeg.error().description());
    return nullptr;
  }
  if (!crisp) {
    const double bytes = static_cast<double>(jpeg->size());
    MutexLock hold(stateLock_);
    // A moving average in which 0 stands for no frame yet: after a first frame of 100000 bytes,
    // one of 50000 gives 80000 + 10000 = 90000.
    motionBytesAverage_ =
        motionBytesAverage_ == 0 ? bytes : 0.8 * motionBytesAverage_ + 0.2 * bytes;
  }
  Frame frame = std::make_shared<const Bytes>(std::move(*jpeg));
  if (crisp) keepSettledScreen(frame);
  frameSlot_->put(frame);
  return crisp ? nullptr : frame;
}

bool CaptureEngine::updatesWatched() const { return updates_ && updates_->viewerCount() > 0; }

PixelRect CaptureEngine::screenArea() const {
  const PixelRect whole{0, 0, lastBuffer_->width(), lastBuffer_->height()};
  if (!lastCrop_) return whole;
  const Rect& c = *lastCrop_;
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.width) ||
      !std::isfinite(c.height)) {
    return whole;
  }
  const int left = std::clamp(static_cast<int>(std::floor(c.minX())), 0, whole.width);
  const int top = std::clamp(static_cast<int>(std::floor(c.minY())), 0, whole.height);
  const int right = std::clamp(static_cast<int>(std::ceil(c.maxX())), 0, whole.width);
  const int bottom = std::clamp(static_cast<int>(std::ceil(c.maxY())), 0, whole.height);
  if (right <= left || bottom <= top) return whole;
  return PixelRect{left, top, right - left, bottom - top};
}

// The planner works in coordinates of the visible screen, so the rectangles are moved by the
// crop's corner first. An unlocated change stays absent and does not become an empty list.
void CaptureEngine::updateAfterFrame(const std::optional<std::vector<Rect>>& changed, double at,
                                     const Frame& motion) {
  if (!updatesWatched() || !lastBuffer_) return;
  const PixelRect screen = screenArea();
  std::optional<std::vector<Rect>> onScreen;
  if (changed) {
    onScreen.emplace();
    for (const Rect& r : *changed) {
      onScreen->push_back(Rect{r.x - screen.x, r.y - screen.y, r.width, r.height});
    }
  }
  auto plan = planner_.frame(screen.width, screen.height, onScreen, at, motion != nullptr);
  if (plan && plan->kind == UpdateMessage::Kind::key) {
    (void)updates_->takeKeyRequest();  // everyone takes this key
    planner_.keySent(at, plan->rects.front().width, plan->rects.front().height);
  } else {
    // A requested key goes out ahead of the planned message, so a viewer waiting for a full
    // picture has it before the parts that follow.
    sendRequestedKey(at);
  }
  if (plan) sendPlanned(*plan, motion);
}

// Runs when no new picture came, so there is no motion JPEG to pass along.
void CaptureEngine::updateAfterTick(double at) {
  if (!updatesWatched() || !lastBuffer_) return;
  sendRequestedKey(at);
  if (auto plan = planner_.tick(at)) sendPlanned(*plan, nullptr);
}

void CaptureEngine::sendRequestedKey(double at) {
  // The order matters: takeKeyRequest is reached only when the planner allows a key, so a request
  // that comes too early stays pending for a later frame or tick.
  if (!planner_.mayKey(at) || !updates_->takeKeyRequest()) return;
  const PixelRect screen = screenArea();
  planner_.keySent(at, screen.width, screen.height);
  sendUpdate(
      UpdatePlanner::Plan{
          UpdateMessage::Kind::key, {PixelRect{0, 0, screen.width, screen.height}}, false},
      nullptr);
}

void CaptureEngine::sendPlanned(const UpdatePlanner::Plan& plan, const Frame& motion) {
  // Tells the planner what the message cost beside an average motion frame; a message that could
  // not be made counts as 0 bytes.
  planner_.sent(sendUpdate(plan, motion), motionBytesAverage());
}

std::size_t CaptureEngine::sendUpdate(const UpdatePlanner::Plan& plan, const Frame& motion) {
  const PixelRect screen = screenArea();
  // A motion message holds the stream's own JPEG: no copy, and the lanes send it from the file
  // the stream's parts of this frame go out from.
  auto message = plan.kind == UpdateMessage::Kind::motion
                     ? UpdateMessage::motion(screen.width, screen.height, motion)
                     : crispMessage(plan, screen);
  if (!message) return 0;
  logger_.debug("update message of kind %ld: %ld rectangles", static_cast<long>(plan.kind),
                static_cast<long>(message->rectCount));
  // Read before the message is moved into publish.
  const std::size_t bytes = message->size();
  updates_->publish(std::move(message));
  return bytes;
}

// Encodes the plan's rectangles, cut into tiles, at the crisp quality. It gives either the
// complete message or null, so viewers do not get a message with parts left out.
std::shared_ptr<const UpdateMessage> CaptureEngine::crispMessage(const UpdatePlanner::Plan& plan,
                                                                 const PixelRect& screen) {
  double quality = 0;
  {
    MutexLock hold(stateLock_);
    quality = crispQuality_;
  }
  std::vector<RegionEncoder::EncodedRect> encoded;
  for (const PixelRect& rect : plan.rects) {
    for (const PixelRect& tile : tiled(rect)) {
      // Plans use screen coordinates and the encoder uses buffer coordinates. With the crop at
      // (10, 20), the tile at (256, 0) is read from (266, 20) and moved back afterwards.
      auto made = RegionEncoder::encode(
          *lastBuffer_, PixelRect{tile.x + screen.x, tile.y + screen.y, tile.width, tile.height},
          quality);
      if (!made) {
        logger_.error("encode failed %ldx%ld: %{public}s", static_cast<long>(tile.width),
                      static_cast<long>(tile.height), made.error().description());
        // The request was already taken when this key was planned, so it is made again and a later
        // frame or tick can retry.
        if (plan.kind == UpdateMessage::Kind::key) updates_->requestKey();
        return nullptr;
      }
      made->rect.x -= screen.x;
      made->rect.y -= screen.y;
      encoded.push_back(std::move(*made));
    }
  }
  return UpdateMessage::make(plan.kind, screen.width, screen.height, encoded, plan.forAll);
}

// Gathers the area changed since the last crisp frame. The rectangles are in buffer pixels, so
// `width` and `height` are those of the whole buffer and not of the crop.
void CaptureEngine::noteChangeSinceKept(const std::optional<std::vector<Rect>>& changed, int width,
                                        int height) {
  if (!changed) {
    changedSinceKept_.addAll();  // a change the service did not locate
    return;
  }
  changedSinceKept_.add(*changed, width, height);
}

void CaptureEngine::keepSettledScreen(const Frame& jpeg) {
  std::shared_ptr<ScreenHistory> history;
  {
    MutexLock hold(stateLock_);
    history = screenHistory_;
  }
  if (history) history->keep(jpeg, changedSinceKept_.fraction(), std::chrono::system_clock::now());
  // Cleared even when no history is set, so the tally counts from the last crisp frame whenever a
  // history is added.
  changedSinceKept_.clear();
}

// A null history turns the keeping off; keepSettledScreen checks for it with each crisp frame.
void CaptureEngine::setScreenHistory(std::shared_ptr<ScreenHistory> history) {
  MutexLock hold(stateLock_);
  screenHistory_ = std::move(history);
}

void CaptureEngine::waitUntilIdleForTesting() const {
  // The sample queue comes first because its work puts frames into the slot; in the reverse order
  // a frame could arrive after the slot was found empty.
  sampleQueue_->sync([] {});
  frameSlot_->waitUntilDrained();
}

}  // namespace vantorel
