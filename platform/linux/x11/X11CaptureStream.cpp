/*
 * Captures a monitor, a window or one application's windows from an X server into pooled buffers
 * and sends them to a sample queue. A repeating tick reads X events, follows changes of the source
 * and asks for a grab when something changed; a damage event asks for one without waiting for the
 * tick. A grab takes a pool slot, gathers the damage, reads the pixels, draws the pointer and
 * delivers the frame with its dirty rectangles. All of this state lives in a shared Core on the
 * connection's queue, where event handling mostly sets flags that tick acts on.
 */
#include "platform/linux/x11/X11CaptureStream.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/scale_argb.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/support/Logger.h"
#include "platform/linux/x11/X11Cursor.h"
#include "platform/linux/x11/X11Listing.h"
#include "platform/linux/x11/X11ShmPool.h"
#include "platform/linux/x11/X11WindowSource.h"

namespace vantorel {
namespace {

using Code = CaptureServiceError::Code;

const Logger& logger() {
  static const Logger log("capture");
  return log;
}

// Seconds on the steady clock, which does not jump when the system time is set. Frame times, grab
// slots and the check intervals are compared with each other and must all come from here.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CaptureServiceError error(Code code, std::string message) {
  return CaptureServiceError{code, std::move(message)};
}

// How often a display or application stream checks that its monitor is still there.
constexpr double kMonitorCheckInterval = 1.0;
// How long the picture must have been still (no damage) before a grab checks it, and how often
// it is checked then.
constexpr double kVerifyInterval = 1.0;
// Rows compared first when a grab is checked against the last frame; the whole frame only when
// all of them agree.
constexpr int kSampledRows = 16;

}  // namespace

std::optional<CaptureServiceError> X11CaptureStream::validate(
    const CaptureFilter& filter, const CaptureStreamConfiguration& configuration) {
  if (configuration.width < 1 || configuration.height < 1) {
    return error(Code::invalidConfiguration,
                 "The capture size " + std::to_string(configuration.width) + "x" +
                     std::to_string(configuration.height) + " is not valid.");
  }
  if (configuration.pixelFormat != PixelBuffer::kFormatBGRA) {
    return error(Code::invalidConfiguration, "Only BGRA frames can be captured.");
  }
  // A zero, negative or NaN interval would break the timer period and the slot arithmetic in
  // requestGrab, so it is refused before a stream exists.
  if (!std::isfinite(configuration.minimumFrameInterval) ||
      configuration.minimumFrameInterval <= 0) {
    return error(Code::invalidConfiguration, "The frame interval must be a positive time.");
  }
  if (configuration.queueDepth < 1) {
    return error(Code::invalidConfiguration, "The queue depth must be at least 1.");
  }
  // An application stream is measured by its display, because its windows are composed on a
  // picture of that monitor.
  const Rect& frame =
      filter.kind == CaptureFilter::Kind::window ? filter.window.frame : filter.display.frame;
  // Written as a negation so that an area that is not a number is refused as well.
  if (!(frame.area() > 0)) return error(Code::invalidFilter, "The source has no area.");
  if (filter.kind == CaptureFilter::Kind::application && filter.application.processID <= 0) {
    return error(Code::invalidFilter, "The application has no process.");
  }
  return std::nullopt;
}

// Fits the source into the requested size, keeps its proportions and never enlarges it. For
// 3840x2160 into 1920x1920 the ratios are 0.5 and 0.89, so the result is 1920x1080, and 800x600
// into 1920x1080 stays as it is. The clamp keeps thin sources at one pixel or more: 3000x1 at a
// tenth would round to a height of 0.
std::pair<int, int> X11CaptureStream::outputSize(int nativeWidth, int nativeHeight,
                                                 int requestedWidth, int requestedHeight) {
  if (nativeWidth < 1 || nativeHeight < 1) return {1, 1};
  const double scale =
      std::min({1.0, static_cast<double>(std::max(requestedWidth, 1)) / nativeWidth,
                static_cast<double>(std::max(requestedHeight, 1)) / nativeHeight});
  const int width = std::clamp(static_cast<int>(std::lround(nativeWidth * scale)), 1, nativeWidth);
  const int height =
      std::clamp(static_cast<int>(std::lround(nativeHeight * scale)), 1, nativeHeight);
  return {width, height};
}

// Everything a stream keeps; touched only on the connection's queue.
class X11CaptureStream::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<SerialQueue> queue, Connector connector, CaptureFilter filter,
       CaptureStreamConfiguration configuration, std::shared_ptr<SerialQueue> sampleQueue,
       CaptureStreamHandlers handlers, const CaptureStream* owner)
      : queue_(std::move(queue)),
        connector_(std::move(connector)),
        filter_(std::move(filter)),
        configuration_(configuration),
        sampleQueue_(std::move(sampleQueue)),
        handlers_(std::move(handlers)),
        owner_(owner) {}

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  Result<void, CaptureServiceError> begin();
  Result<void, CaptureServiceError> end();
  // Stops without telling anyone (the stream object is going away).
  void abandon() {
    if (state_ != State::stopped) teardown();
    state_ = State::stopped;
  }

 private:
  enum class State { made, running, stopped };

  void tick();
  // Asks for a grab: at once when the last one was at least a frame interval ago, else at the
  // next slot of the 1/fps cadence. Nothing when one is already asked for.
  void requestGrab();
  // The grab due at `due` (the slot's planned time, which the frame carries).
  void grab(double due);
  // `dirty_` holds rectangles already fetched, `damagePending_` means the server holds more that
  // collectDamage has yet to fetch, and `dirtyAll_` overrides both.
  bool hasChanges() const { return dirtyAll_ || damagePending_ || !dirty_.empty(); }
  // Reads the pointer; its moves are dirty rectangles.
  void updateCursor();
  // True when `slot` holds exactly the picture of the last complete frame.
  bool sameAsDelivered(const X11ShmPool::Slot& slot) const;
  void deliverIdle();
  void handleEvent(const XEvent& event);
  void failWith(CaptureServiceError reason);
  void teardown();

  bool findMonitor(X11Monitor& monitor);
  void checkMonitor();
  void refreshAppWindows();
  void resize(int nativeWidth, int nativeHeight);
  void collectDamage();
  // Grabs the source into `destination` (nativeWidth_ x nativeHeight_); false on failure, with
  // `gone` set when the source no longer exists.
  bool grabNative(std::uint8_t* destination, std::size_t bytesPerRow, bool& gone);
  bool grabInto(X11ShmPool::Slot& slot, bool& gone);
  // `time`: the frame's time on the stream's cadence; absent: now.
  void deliver(std::shared_ptr<PixelBuffer> buffer, CaptureFrameStatus status,
               std::optional<std::vector<Rect>> dirty, std::optional<double> time = std::nullopt);
  CaptureFrameInfo frameInfo() const;
  void addDirty(int x, int y, int width, int height);

  // Constant after construction.
  const std::shared_ptr<SerialQueue> queue_;
  const Connector connector_;
  const CaptureFilter filter_;
  const CaptureStreamConfiguration configuration_;
  const std::shared_ptr<SerialQueue> sampleQueue_;
  const CaptureStreamHandlers handlers_;
  const CaptureStream* const owner_;  // identifies the stream to onStopped; never dereferenced

  // Connection queue only.
  State state_ = State::made;
  // The stream's own reference. The service may have opened a newer connection meanwhile, but a
  // stream stays with the one it began on and ends when that one dies.
  std::shared_ptr<X11Connection> x_;
  int listenerID_ = 0;
  TaskHandle timer_;
  X11Monitor monitor_;  // display and application streams
  double lastMonitorCheck_ = 0;
  Damage rootDamage_ = None;
  XserverRegion region_ = None;
  bool selectedRoot_ = false;
  std::vector<std::unique_ptr<X11WindowSource>> windows_;  // back to front
  // Set by handleEvent and worked off in tick. A burst of events, as while a window is being
  // dragged, thus costs one refresh per tick instead of one per event.
  bool windowChanged_ = false;
  bool appWindowsChanged_ = false;
  std::optional<CaptureServiceError> gone_;
  X11Cursor cursor_;
  int nativeWidth_ = 0;
  int nativeHeight_ = 0;
  int outputWidth_ = 0;
  int outputHeight_ = 0;
  std::shared_ptr<X11ShmPool> pool_;
  std::shared_ptr<X11ShmPool> scratch_;  // one shared-memory image of the native size
  std::vector<std::uint8_t> native_;     // the native-size picture, when it is scaled or composed
  std::vector<std::uint8_t> windowPixels_;
  bool damagePending_ = false;
  bool dirtyAll_ = true;
  std::vector<XRectangle> dirty_;  // native pixels of the source's area
  // The last complete frame delivered: sent again as the idle frame, and what checking grabs
  // compare with.
  std::shared_ptr<PixelBuffer> delivered_;
  // Limits idle frames to one after each complete frame, however long the picture stays still.
  bool lastWasComplete_ = false;
  // Grabs: at most one asked for at a time; `slotAt_` is when the last one was due, and the
  // next one is due a frame interval later (or at once when that has passed).
  bool grabRequested_ = false;
  bool checkRequested_ = false;  // the next grab compares with delivered_ (no known change)
  TaskHandle grabTimer_;
  std::optional<double> slotAt_;
  double lastChangeAt_ = 0;  // the last change known from Damage, the pointer or the window
  double lastCheckAt_ = 0;
};

bool X11CaptureStream::Core::findMonitor(X11Monitor& monitor) {
  for (const X11Monitor& candidate : listMonitors(*x_)) {
    if (candidate.displayID == filter_.display.displayID) {
      monitor = candidate;
      return true;
    }
  }
  return false;
}

// Called for the first size and for each later change of the source. Whatever depends on the old
// size is remade or dropped, and the next frame counts as new all over.
void X11CaptureStream::Core::resize(int nativeWidth, int nativeHeight) {
  nativeWidth_ = nativeWidth;
  nativeHeight_ = nativeHeight;
  const auto [width, height] =
      outputSize(nativeWidth, nativeHeight, configuration_.width, configuration_.height);
  outputWidth_ = width;
  outputHeight_ = height;
  // The direct path in grabInto reads the root window at the monitor's origin, straight into the
  // output buffer. That fits only an unscaled display stream; windows and composed application
  // pictures need the other paths.
  const bool direct = filter_.kind == CaptureFilter::Kind::display && x_->extensions().shm &&
                      width == nativeWidth && height == nativeHeight;
  if (pool_) pool_->shutdown(*x_);
  pool_ = X11ShmPool::make(width, height, configuration_.queueDepth, direct);
  native_.clear();
  // A frame of the old size must not be sent again as the idle frame or be compared with new
  // grabs.
  delivered_.reset();
  dirtyAll_ = true;
}

Result<void, CaptureServiceError> X11CaptureStream::Core::begin() {
  if (state_ != State::made) {
    return failure(error(Code::alreadyStarted, "The capture stream was already started."));
  }
  auto connection = connector_();
  if (!connection) return failure(connection.error());
  x_ = std::move(*connection);
  Display* display = x_->display();

  switch (filter_.kind) {
    case CaptureFilter::Kind::display:
    case CaptureFilter::Kind::application:
      if (!findMonitor(monitor_)) {
        return failure(error(Code::sourceGone, "The display is no longer connected."));
      }
      lastMonitorCheck_ = now();
      break;
    case CaptureFilter::Kind::window: {
      auto source = std::make_unique<X11WindowSource>(filter_.window.windowID);
      if (!source->attach(*x_, true)) {
        return failure(error(Code::sourceGone, "The window closed."));
      }
      if (!source->isViewable()) {
        // This source is not in windows_ yet, so teardown would not find it and it has to be
        // detached here.
        source->detach(*x_);
        return failure(error(Code::sourceGone, "The window is not on screen."));
      }
      windows_.push_back(std::move(source));
      break;
    }
  }
  // The calls above may have met a dying server. Checking once here avoids setting up listeners
  // and resources on a dead connection.
  if (!x_->isAlive()) return failure(error(Code::connectionLost, "The X server went away."));

  // The connection keeps the listener and the queue keeps the timer task. A strong reference in
  // the listener would form a cycle, because Core itself holds the connection.
  std::weak_ptr<Core> weak = weak_from_this();
  listenerID_ = x_->addListener([weak](const XEvent& event) {
    if (auto self = weak.lock()) self->handleEvent(event);
  });
  if (x_->extensions().damage) region_ = XFixesCreateRegion(display, nullptr, 0);
  if (filter_.kind == CaptureFilter::Kind::display) {
    if (x_->extensions().damage) {
      // At this report level the server sends one event when the damage goes from empty to
      // non-empty and then stays silent until the damage is subtracted. collectDamage therefore
      // has to empty it, or no further event arrives.
      rootDamage_ = XDamageCreate(display, x_->root(), XDamageReportNonEmpty);
    }
    resize(monitor_.width, monitor_.height);
  } else if (filter_.kind == CaptureFilter::Kind::application) {
    XSelectInput(display, x_->root(), SubstructureNotifyMask | PropertyChangeMask);
    selectedRoot_ = true;
    refreshAppWindows();
    resize(monitor_.width, monitor_.height);
  } else {
    resize(windows_.front()->width(), windows_.front()->height());
  }
  if (configuration_.showsCursor) cursor_.select(*x_);
  // Xlib buffers requests on the client side. Without the flush the event selections could sit
  // there until some later call, and early changes would go unreported.
  XFlush(display);

  state_ = State::running;
  dirtyAll_ = true;
  // The checks for unreported changes count from the start, so the first one is due a full
  // interval from now. The first frame does not depend on them, as dirtyAll_ makes the first tick
  // ask for a grab.
  lastChangeAt_ = lastCheckAt_ = now();
  timer_ = queue_->repeating(0, configuration_.minimumFrameInterval, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  return {};
}

Result<void, CaptureServiceError> X11CaptureStream::Core::end() {
  if (state_ != State::running) {
    return failure(error(Code::notStarted, "The capture stream is not running."));
  }
  teardown();
  state_ = State::stopped;
  return {};
}

// Cancels the timers first, so no tick or grab starts on a stream that is being taken apart. It
// also serves a stream that never got a connection, for which it returns early.
void X11CaptureStream::Core::teardown() {
  timer_.cancel();
  grabTimer_.cancel();
  grabRequested_ = false;
  delivered_.reset();
  if (!x_) return;
  x_->removeListener(listenerID_);
  cursor_.unselect(*x_);
  for (auto& window : windows_) window->detach(*x_);
  windows_.clear();
  if (pool_) pool_->shutdown(*x_);
  if (scratch_) scratch_->shutdown(*x_);
  // Server-side objects can be destroyed only over a live connection; a dead one took them with
  // it. The trap catches errors about objects the server has already dropped.
  if (x_->isAlive()) {
    Display* display = x_->display();
    x_->beginTrap();
    if (rootDamage_ != None) XDamageDestroy(display, rootDamage_);
    if (region_ != None) XFixesDestroyRegion(display, region_);
    if (selectedRoot_) XSelectInput(display, x_->root(), NoEventMask);
    (void)x_->endTrap(true);
  }
  // Cleared even when nothing was destroyed, so that a repeated teardown does not free the same
  // ids twice.
  rootDamage_ = None;
  region_ = None;
  selectedRoot_ = false;
}

// Ends a running stream for a reason of its own and reports it. The state is `stopped` before
// onStopped runs, so a handler finds the stream ended and a second failure returns at the first
// line.
void X11CaptureStream::Core::failWith(CaptureServiceError reason) {
  if (state_ != State::running) return;
  logger().info("X11 capture stream ended: %{public}s", reason.message);
  teardown();
  state_ = State::stopped;
  if (handlers_.onStopped) handlers_.onStopped(owner_, reason);
}

// Reached through pumpEvents, which tick and grab call themselves, so it may run in the middle of
// either. It therefore makes no structural change: windows_, the pool and the size stay as they
// are, and flags leave that work to tick.
void X11CaptureStream::Core::handleEvent(const XEvent& event) {
  if (state_ != State::running) return;
  cursor_.handleEvent(*x_, event);
  const auto& extensions = x_->extensions();
  if (extensions.damage && event.type == extensions.damageEventBase + XDamageNotify) {
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    bool ours = notify.damage == rootDamage_;
    for (const auto& window : windows_) ours = ours || notify.damage == window->damage();
    if (ours) {
      damagePending_ = true;
      lastChangeAt_ = now();
      // Only schedules the grab. A change that comes long after the last slot is thus picked up at
      // once, without waiting for the next tick.
      requestGrab();
    }
    return;
  }
  if (filter_.kind == CaptureFilter::Kind::window) {
    const Window ours = windows_.empty() ? None : windows_.front()->window();
    switch (event.type) {
      case DestroyNotify:
        if (event.xdestroywindow.window == ours)
          gone_ = error(Code::sourceGone, "The window closed.");
        break;
      case ConfigureNotify:
        if (event.xconfigure.window == ours) windowChanged_ = true;
        break;
      case MapNotify:
      case UnmapNotify:
        if (event.xany.window == ours) windowChanged_ = true;
        break;
      default:
        break;
    }
  } else if (filter_.kind == CaptureFilter::Kind::application) {
    switch (event.type) {
      case CreateNotify:
      case DestroyNotify:
      case MapNotify:
      case UnmapNotify:
      case ConfigureNotify:
      case ReparentNotify:
        // An event on any window counts, because a new one may turn out to belong to the
        // application. refreshAppWindows sorts that out from the process ids.
        appWindowsChanged_ = true;
        break;
      case PropertyNotify:
        if (event.xproperty.window == x_->root() &&
            event.xproperty.atom == x_->atom("_NET_CLIENT_LIST_STACKING")) {
          appWindowsChanged_ = true;
        }
        break;
      default:
        break;
    }
  }
}

void X11CaptureStream::Core::checkMonitor() {
  lastMonitorCheck_ = now();
  X11Monitor current;
  if (!findMonitor(current)) {
    // When the connection has died, a missing monitor proves nothing, so `gone_` stays unset and
    // tick reports the lost connection instead.
    if (x_->isAlive()) gone_ = error(Code::sourceGone, "The display was disconnected.");
    return;
  }
  // The position matters as much as the size, since grabs read the root window at these
  // coordinates. A monitor moved from x 0 to x 1920 would otherwise go on being read at its old
  // place.
  if (current.x != monitor_.x || current.y != monitor_.y || current.width != monitor_.width ||
      current.height != monitor_.height) {
    monitor_ = current;
    resize(monitor_.width, monitor_.height);
  }
}

// Rebuilds the window list in the order of listWindows, reusing the sources that are still valid.
// It also runs in begin, where windows_ is empty and every match is attached afresh.
void X11CaptureStream::Core::refreshAppWindows() {
  appWindowsChanged_ = false;
  const std::int32_t pid = filter_.application.processID;
  std::vector<std::unique_ptr<X11WindowSource>> next;
  for (const X11WindowInfo& info : listWindows(*x_)) {
    if (!info.isMapped || !info.window.owningApplication ||
        info.window.owningApplication->processID != pid) {
      continue;
    }
    const Window id = info.window.windowID;
    // Sources already taken over are null in the old list, hence the test of `w` before it is
    // used.
    auto existing = std::find_if(windows_.begin(), windows_.end(),
                                 [id](const auto& w) { return w && w->window() == id; });
    if (existing != windows_.end()) {
      // A source that fails its refresh is not moved out, so it stays in the old list and the loop
      // below detaches it with the windows that left.
      if ((*existing)->refresh(*x_)) next.push_back(std::move(*existing));
      continue;
    }
    auto source = std::make_unique<X11WindowSource>(id);
    if (source->attach(*x_, false)) next.push_back(std::move(source));
  }
  for (auto& old : windows_) {
    if (old) old->detach(*x_);
  }
  windows_ = std::move(next);
  // A window that closed or changed its place in the stack uncovers areas for which no damage is
  // reported to the remaining sources, so the whole picture counts as changed.
  dirtyAll_ = true;
}

// Clips a rectangle in source pixels to the picture. With x -10 and width 30 the left edge becomes
// 0 and the right edge 20, which leaves a width of 20. A rectangle wholly outside adds nothing, so
// activity on another monitor does not become a change here.
void X11CaptureStream::Core::addDirty(int x, int y, int width, int height) {
  const int left = std::max(x, 0);
  const int top = std::max(y, 0);
  const int right = std::min(x + width, nativeWidth_);
  const int bottom = std::min(y + height, nativeHeight_);
  if (right <= left || bottom <= top) return;
  dirty_.push_back(XRectangle{static_cast<short>(left), static_cast<short>(top),
                              static_cast<unsigned short>(right - left),
                              static_cast<unsigned short>(bottom - top)});
}

void X11CaptureStream::Core::collectDamage() {
  if (!damagePending_ || region_ == None) return;
  // Cleared before the damage is fetched, so that an event handled afterwards marks new damage and
  // is not wiped out.
  damagePending_ = false;
  Display* display = x_->display();
  auto take = [&](Damage damage, int offsetX, int offsetY) {
    if (damage == None) return;
    // With None as the repair region, the server moves all the accumulated damage into region_ and
    // empties the damage object, which also arms its next event.
    XDamageSubtract(display, damage, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, region_, &count);
    if (rects == nullptr) return;
    for (int i = 0; i < count; ++i) {
      addDirty(rects[i].x + offsetX, rects[i].y + offsetY, rects[i].width, rects[i].height);
    }
    XFree(rects);
  };
  x_->beginTrap();
  if (filter_.kind == CaptureFilter::Kind::display) {
    // Root damage is in desktop coordinates and the picture starts at the monitor's corner. On a
    // monitor at x 1920, damage at x 2000 lands at 80.
    take(rootDamage_, -monitor_.x, -monitor_.y);
  } else if (filter_.kind == CaptureFilter::Kind::window) {
    take(windows_.front()->damage(), 0, 0);
  } else {
    for (const auto& window : windows_) {
      // Here the damage is relative to the window. For a window at 2000 on a monitor at 1920, a
      // rectangle at x 5 lands at 2000 - 1920 + 5 = 85.
      take(window->damage(), window->rootX() - monitor_.x, window->rootY() - monitor_.y);
    }
  }
  (void)x_->endTrap(false);
}

bool X11CaptureStream::Core::grabNative(std::uint8_t* destination, std::size_t bytesPerRow,
                                        bool& gone) {
  gone = false;
  switch (filter_.kind) {
    case CaptureFilter::Kind::display:
      return !readArea(*x_, x_->root(), monitor_.x, monitor_.y, nativeWidth_, nativeHeight_,
                       scratch_, destination, bytesPerRow);
    case CaptureFilter::Kind::window:
      return windows_.front()->read(*x_, destination, bytesPerRow, gone);
    case CaptureFilter::Kind::application:
      break;
  }
  // Areas that no window covers must not show the previous frame, as the buffer is used again.
  // Zeroed BGRA is transparent black. Rows are cleared one by one because bytesPerRow may be
  // larger than the visible width.
  for (int row = 0; row < nativeHeight_; ++row) {
    std::memset(destination + static_cast<std::size_t>(row) * bytesPerRow, 0,
                static_cast<std::size_t>(nativeWidth_) * 4);
  }
  // Painted in list order, back to front, so that where windows overlap the front one is written
  // last.
  for (const auto& window : windows_) {
    if (!window->isViewable() || window->width() < 1 || window->height() < 1) continue;
    // The part of the window that lies on the monitor, in desktop coordinates. A window at x 1800
    // and 400 wide, on a monitor starting at 1920, gives 1920 to 2200: 280 columns, read from
    // column 120 of the window and written from column 0 of the picture.
    const int left = std::max(window->rootX(), monitor_.x);
    const int top = std::max(window->rootY(), monitor_.y);
    const int right = std::min(window->rootX() + window->width(), monitor_.x + monitor_.width);
    const int bottom = std::min(window->rootY() + window->height(), monitor_.y + monitor_.height);
    if (right <= left || bottom <= top) continue;
    const std::size_t windowRow = static_cast<std::size_t>(window->width()) * 4;
    windowPixels_.resize(windowRow * static_cast<std::size_t>(window->height()));
    bool windowGone = false;
    // A window that vanished is dropped at the next refresh of the list.
    if (!window->read(*x_, windowPixels_.data(), windowRow, windowGone)) {
      appWindowsChanged_ = true;
      continue;
    }
    const std::uint8_t* source = windowPixels_.data() +
                                 static_cast<std::size_t>(top - window->rootY()) * windowRow +
                                 static_cast<std::size_t>(left - window->rootX()) * 4;
    std::uint8_t* target = destination + static_cast<std::size_t>(top - monitor_.y) * bytesPerRow +
                           static_cast<std::size_t>(left - monitor_.x) * 4;
    copyPixels(source, windowRow, target, bytesPerRow, right - left, bottom - top);
  }
  // True even when a window could not be read. The frame then goes out without it, and the flag
  // set above has the list refreshed at the next tick.
  return true;
}

// Chooses the cheapest way to fill a slot: directly into shared memory, through grabNative at
// native size, or through native_ and a scaling step.
bool X11CaptureStream::Core::grabInto(X11ShmPool::Slot& slot, bool& gone) {
  gone = false;
  const bool scaled = outputWidth_ != nativeWidth_ || outputHeight_ != nativeHeight_;
  if (!scaled && slot.image != nullptr) {
    // Straight into the pooled segment: no copy at all.
    x_->beginTrap();
    const Bool ok =
        XShmGetImage(x_->display(), x_->root(), slot.image, monitor_.x, monitor_.y, AllPlanes);
    // endTrap stands first so that it runs even when the grab failed; with the operands swapped, a
    // failed grab would leave the trap open.
    return !x_->endTrap(false) && ok;
  }
  if (!scaled) return grabNative(slot.data, slot.bytesPerRow, gone);
  const std::size_t nativeRow = static_cast<std::size_t>(nativeWidth_) * 4;
  native_.resize(nativeRow * static_cast<std::size_t>(nativeHeight_));
  if (!grabNative(native_.data(), nativeRow, gone)) return false;
  // On a little-endian machine libyuv's ARGB is BGRA in memory, the format validate insists on.
  // The box filter averages the source pixels, which keeps thin lines and text legible when the
  // picture shrinks.
  libyuv::ARGBScale(native_.data(), static_cast<int>(nativeRow), nativeWidth_, nativeHeight_,
                    slot.data, static_cast<int>(slot.bytesPerRow), outputWidth_, outputHeight_,
                    libyuv::kFilterBox);
  return true;
}

// The rectangle is in desktop units and the factor gives output pixels per unit. A 3840 pixel wide
// source at UI scale 2 is 1920 units wide; scaled down to 1920 output pixels its factor is 1920 *
// 2 / 3840 = 1.
CaptureFrameInfo X11CaptureStream::Core::frameInfo() const {
  const double uiScale = x_->uiScale();
  CaptureFrameInfo info;
  info.contentRect = Rect{0, 0, nativeWidth_ / uiScale, nativeHeight_ / uiScale};
  info.scaleFactor = outputWidth_ * uiScale / nativeWidth_;
  return info;
}

void X11CaptureStream::Core::deliver(std::shared_ptr<PixelBuffer> buffer, CaptureFrameStatus status,
                                     std::optional<std::vector<Rect>> dirty,
                                     std::optional<double> time) {
  CaptureSample sample;
  sample.buffer = std::move(buffer);
  sample.info = frameInfo();
  sample.info->status = status;
  sample.info->dirtyRects = std::move(dirty);
  sample.time = time.value_or(now());
  // The callback runs on the sample queue, so a slow consumer holds up neither the X connection
  // nor the other streams on it.
  if (!handlers_.onSample) return;
  sampleQueue_->async(
      [onSample = handlers_.onSample, sample = std::move(sample)] { onSample(sample); });
}

// The steady pulse of a running stream. It first settles whether the source still exists and what
// size it has, and only then decides about a grab, because a grab relies on the geometry and on
// the pool that resize makes.
void X11CaptureStream::Core::tick() {
  if (state_ != State::running) return;
  x_->pumpEvents();
  if (!x_->isAlive()) return failWith(error(Code::connectionLost, "The X server went away."));
  if (gone_) return failWith(*gone_);
  // Looking up the monitors means asking the server, so it is done once per interval and not on
  // every tick.
  if (filter_.kind != CaptureFilter::Kind::window &&
      now() - lastMonitorCheck_ >= kMonitorCheckInterval) {
    checkMonitor();
  }
  if (windowChanged_) {
    windowChanged_ = false;
    X11WindowSource& window = *windows_.front();
    if (!window.refresh(*x_)) gone_ = error(Code::sourceGone, "The window closed.");
    if (!gone_ && (window.width() != nativeWidth_ || window.height() != nativeHeight_)) {
      resize(window.width(), window.height());
    }
    dirtyAll_ = true;
  }
  if (appWindowsChanged_) refreshAppWindows();
  // An application without windows is watched until its process is gone.
  if (filter_.kind == CaptureFilter::Kind::application && windows_.empty() && !gone_ &&
      kill(filter_.application.processID, 0) != 0 && errno == ESRCH) {
    gone_ = error(Code::sourceGone, "The application quit.");
  }
  // Repeated because the refreshes above talk to the server and may have found the connection dead
  // or the source gone.
  if (!x_->isAlive()) return failWith(error(Code::connectionLost, "The X server went away."));
  if (gone_) return failWith(*gone_);
  // An unmapped window keeps its stream running without frames. When it is mapped again, the event
  // sets windowChanged_ and the next tick refreshes it.
  if (filter_.kind == CaptureFilter::Kind::window && !windows_.front()->isViewable()) return;

  updateCursor();
  const double t = now();
  // Known changes take precedence over checks. `lastChangeAt_` moves with them, so the
  // once-a-second comparison begins only after the picture has been still for the whole interval.
  if (hasChanges()) {
    lastChangeAt_ = t;
    requestGrab();
  } else if (!x_->extensions().damage) {
    // Without Damage, a change is a grab that differs from the last frame.
    checkRequested_ = true;
    requestGrab();
  } else if (!grabRequested_ && t - lastChangeAt_ >= kVerifyInterval &&
             t - lastCheckAt_ >= kVerifyInterval) {
    // Damage is a hint: what changes without it (GL output, video overlays, some drivers) is
    // found by comparing once a second while the picture is still.
    lastCheckAt_ = t;
    checkRequested_ = true;
    requestGrab();
  } else if (!grabRequested_) {
    deliverIdle();
  }
  // Events that this tick's round trips read in are handled now, not at the next tick.
  x_->pumpEvents();
}

// Called from tick to notice pointer moves and again from grab, so that the pointer is drawn where
// it is at that moment. A move alone makes a frame, because its rectangles go into dirty_.
void X11CaptureStream::Core::updateCursor() {
  if (!configuration_.showsCursor) return;
  std::vector<XRectangle> moved;
  // For a window stream, pointer positions are relative to that window and need no offset.
  // Otherwise they are relative to the root, and the monitor's origin is taken off.
  const Window relativeTo =
      filter_.kind == CaptureFilter::Kind::window ? windows_.front()->window() : x_->root();
  if (cursor_.update(*x_, relativeTo, moved)) {
    const int offsetX = filter_.kind == CaptureFilter::Kind::window ? 0 : -monitor_.x;
    const int offsetY = filter_.kind == CaptureFilter::Kind::window ? 0 : -monitor_.y;
    for (const XRectangle& r : moved) addDirty(r.x + offsetX, r.y + offsetY, r.width, r.height);
  }
}

void X11CaptureStream::Core::requestGrab() {
  if (state_ != State::running || grabRequested_) return;
  grabRequested_ = true;
  const double t = now();
  // Keeps grabs at least a frame interval apart. With an interval of 0.033 s and the last slot at
  // 10.000, a change at 10.010 is due at 10.033, and one at 10.050 is due at once. Counting from
  // the planned slot and not from the actual grab keeps timer delays from adding up.
  const double next = slotAt_ ? *slotAt_ + configuration_.minimumFrameInterval : t;
  const double due = std::max(t, next);
  std::weak_ptr<Core> weak = weak_from_this();
  auto run = [weak, due] {
    if (auto self = weak.lock()) self->grab(due);
  };
  if (due <= t) {
    // Queued even when due now, since requestGrab is called from event handling and a grab there
    // could run inside another tick or grab.
    queue_->async(std::move(run));
  } else {
    grabTimer_ = queue_->after(due - t, std::move(run));
  }
}

void X11CaptureStream::Core::deliverIdle() {
  if (!lastWasComplete_) return;
  lastWasComplete_ = false;
  if (delivered_) deliver(delivered_, CaptureFrameStatus::idle, std::nullopt);
}

// Compares pixels with the pointer already drawn on both sides. If the old frame cannot be locked,
// it counts as different: an extra frame does no harm, while a missed change would stay unseen.
bool X11CaptureStream::Core::sameAsDelivered(const X11ShmPool::Slot& slot) const {
  if (!delivered_ || delivered_->width() != outputWidth_ || delivered_->height() != outputHeight_) {
    return false;
  }
  if (delivered_->lockForReading() != 0) return false;
  const std::size_t rowBytes = static_cast<std::size_t>(outputWidth_) * 4;
  auto rowsMatch = [&](int row) {
    return std::memcmp(delivered_->baseAddress() +
                           static_cast<std::size_t>(row) * delivered_->bytesPerRow(),
                       slot.data + static_cast<std::size_t>(row) * slot.bytesPerRow, rowBytes) == 0;
  };
  bool same = true;
  // A few rows spread over the picture find most differences for a fraction of the cost.
  for (int i = 0; same && i < kSampledRows; ++i) {
    // Takes the middle of each of 16 equal bands: for a height of 1080, the first row is 1 * 1080
    // / 32 = 33 and the last 31 * 1080 / 32 = 1046. For fewer than 16 rows some repeat, but none
    // reaches the height.
    same = rowsMatch(
        static_cast<int>((2 * i + 1) * static_cast<long>(outputHeight_) / (2 * kSampledRows)));
  }
  // Nothing between lock and unlock may return early; the loops end through `same` instead.
  for (int row = 0; same && row < outputHeight_; ++row) same = rowsMatch(row);
  delivered_->unlockForReading();
  return same;
}

void X11CaptureStream::Core::grab(double due) {
  // Cleared before anything else, so that each early return below leaves the stream able to ask
  // for another grab.
  grabRequested_ = false;
  if (state_ != State::running || !x_->isAlive()) return;
  if (filter_.kind == CaptureFilter::Kind::window && !windows_.front()->isViewable()) return;
  // A change that became known after the check was asked for makes the comparison pointless, and
  // the grab goes on as an ordinary one.
  const bool check = checkRequested_ && !hasChanges();
  checkRequested_ = false;
  if (!check && !hasChanges()) return;
  // All buffers are out: the changes wait (and keep accumulating) for the next tick.
  X11ShmPool::Slot* slot = pool_->acquire(*x_);
  if (slot == nullptr) return;
  // The pointer where it is now, and the damage up to now: whatever is drawn after this is
  // damage for the next grab.
  updateCursor();
  collectDamage();
  bool gone = false;
  if (!grabInto(*slot, gone)) {
    pool_->giveBack(slot);
    if (!x_->isAlive()) return failWith(error(Code::connectionLost, "The X server went away."));
    if (gone) return failWith(error(Code::sourceGone, "The window closed."));
    // Something moved under the grab (a resize, a monitor change): the next tick tries again.
    dirtyAll_ = true;
    windowChanged_ = filter_.kind == CaptureFilter::Kind::window;
    return;
  }
  // A grab from the X server does not contain the pointer, so it is painted in here. This comes
  // before the comparison below because the delivered frame has its pointer painted in too.
  if (configuration_.showsCursor) {
    const double scale = static_cast<double>(outputWidth_) / nativeWidth_;
    const int originX = filter_.kind == CaptureFilter::Kind::window ? 0 : monitor_.x;
    const int originY = filter_.kind == CaptureFilter::Kind::window ? 0 : monitor_.y;
    cursor_.draw(slot->data, slot->bytesPerRow, outputWidth_, outputHeight_, originX, originY,
                 scale);
  }
  if (check) {
    if (sameAsDelivered(*slot)) {
      // The slot goes back unused and slotAt_ stays where it was, so a check that finds nothing
      // does not delay the grab for a real change.
      pool_->giveBack(slot);
      deliverIdle();
      x_->pumpEvents();
      return;
    }
    // A change nothing reported: all of the picture counts as new.
    dirtyAll_ = true;
  }
  // Without Damage nothing says where the picture changed.
  if (!x_->extensions().damage) dirtyAll_ = true;
  const double uiScale = x_->uiScale();
  std::vector<Rect> dirty;
  if (dirtyAll_) {
    dirty.push_back(Rect{0, 0, nativeWidth_ / uiScale, nativeHeight_ / uiScale});
  } else {
    dirty.reserve(dirty_.size());
    for (const XRectangle& r : dirty_) {
      // Rectangles are reported in desktop units, like contentRect, and not in output pixels: x
      // 200 at UI scale 2 becomes 100, whatever size the frame is scaled to.
      dirty.push_back(Rect{r.x / uiScale, r.y / uiScale, r.width / uiScale, r.height / uiScale});
    }
  }
  dirty_.clear();
  dirtyAll_ = false;
  auto buffer = pool_->wrap(slot);
  if (!buffer) return;
  // Set before the last pumpEvents, because the damage handled there calls requestGrab, which
  // works out the next slot from this value.
  slotAt_ = due;
  // Shares the buffer with the consumer and does not copy it, so the idle frame is the very same
  // picture.
  delivered_ = buffer;
  lastWasComplete_ = true;
  deliver(std::move(buffer), CaptureFrameStatus::complete, std::move(dirty), due);
  // Damage that came in during the grab's round trips asks for the next slot now.
  x_->pumpEvents();
}

X11CaptureStream::X11CaptureStream(std::shared_ptr<SerialQueue> connectionQueue,
                                   Connector connector, CaptureFilter filter,
                                   CaptureStreamConfiguration configuration,
                                   std::shared_ptr<SerialQueue> sampleQueue,
                                   CaptureStreamHandlers handlers)
    : core_(std::make_shared<Core>(std::move(connectionQueue), std::move(connector),
                                   std::move(filter), configuration, std::move(sampleQueue),
                                   std::move(handlers), this)) {}

X11CaptureStream::~X11CaptureStream() {
  // The task keeps Core alive until abandon has run on the connection's queue, where its X
  // resources have to be released.
  core_->queue()->async([core = core_] { core->abandon(); });
}

void X11CaptureStream::start(std::function<void(Result<void, CaptureServiceError>)> completion) {
  core_->queue()->async([core = core_, completion = std::move(completion)] {
    auto result = core->begin();
    if (!result) {
      logger().info("X11 capture stream did not start: %{public}s", result.error().message);
      core->abandon();
    }
    if (completion) completion(std::move(result));
  });
}

// Completes on the connection's queue. Samples that were already handed to the sample queue are
// not recalled, so onSample may still run after the completion.
void X11CaptureStream::stop(std::function<void(Result<void, CaptureServiceError>)> completion) {
  core_->queue()->async([core = core_, completion = std::move(completion)] {
    auto result = core->end();
    if (completion) completion(std::move(result));
  });
}

}  // namespace vantorel
