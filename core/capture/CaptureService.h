// The screen-capture service the capture engine is written against: what can be shared, and one
// capture stream of a display, a window or an application's windows on one display.
//
// The implementations live in platform/linux: X11CaptureService on X11 desktops,
// PortalCaptureService (the desktop portal and PipeWire) on Wayland desktops; a scripted fake for
// unit tests in tests/support/. Nothing in this interface assumes X11.
//
// Thread-safety: every member of CaptureService and CaptureStream may be called from any thread.
// Completion callbacks run on the service's own queue, never inside the call that was given them;
// a caller moves its work to its own queue from there. Frames run on the sample queue the stream
// was made with; the stream-stopped callback runs on the service's own queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/capture/CaptureGeometry.h"
#include "core/capture/PixelBuffer.h"
#include "core/support/Result.h"

namespace vantorel {

class SerialQueue;

// What a capture service reports when an operation fails or a stream ends by itself. The texts
// belong to the service; the engine logs and passes them on.
struct CaptureServiceError {
  enum class Code {
    noDisplay,             // no display server could be reached (no DISPLAY, connection refused)
    serviceUnavailable,    // the desktop's screen-sharing service is not running (no portal)
    connectionLost,        // the display server went away
    sourceGone,            // the window closed, the display was unplugged, the application quit
    invalidConfiguration,  // a size below 1 pixel, a pixel format other than BGRA, a bad interval
    invalidFilter,         // the filter names nothing that can be captured
    alreadyStarted,        // start on a running stream
    notStarted,            // stop on a stream that never started or already stopped
    cancelled,             // the user cancelled the desktop's own sharing dialog
    captureFailed,         // anything else the platform reported
  };
  Code code = Code::captureFailed;
  // The one-line text: the error's localized description.
  std::string message;

  const std::string& description() const { return message; }
  friend bool operator==(const CaptureServiceError&, const CaptureServiceError&) = default;
};

// One display (an X11 RandR monitor). `displayID` is stable while the display stays connected.
struct CaptureDisplay {
  std::uint32_t displayID = 0;
  // In points, in the global desktop coordinate space; its width and height are the display's
  // size in points.
  Rect frame;
  // The main display: RandR's primary monitor, or the first one when none is primary.
  bool isMain = false;
  // Set by a service whose own dialog picks the screen when the stream starts (the portal): the
  // listing shows this title instead of the numbered "Display <n> <w>×<h>" one.
  std::optional<std::string> chosenAtStartTitle;

  friend bool operator==(const CaptureDisplay&, const CaptureDisplay&) = default;
};

// One running application that owns at least one listed window.
struct CaptureApplication {
  std::int32_t processID = 0;
  // Empty when unknown.
  std::string applicationName;
  // Empty when unknown.
  std::string bundleID;

  friend bool operator==(const CaptureApplication&, const CaptureApplication&) = default;
};

// One top-level window.
struct CaptureWindow {
  std::uint32_t windowID = 0;
  // Absent when the window has no title; present and empty when it has an empty one.
  std::optional<std::string> title;
  // 0 for normal windows; non-zero for desktops (negative), docks, panels, always-on-top windows.
  std::int64_t layer = 0;
  // In points, in the global desktop coordinate space.
  Rect frame;
  // Absent when the window has no owning application. Present with processID 0 when the
  // owner's process is unknown (an X client of another machine): such a window is shared as a
  // window but belongs to no application entry.
  std::optional<CaptureApplication> owningApplication;
  bool isOnScreen = true;
  // Set by a service whose own dialog picks the window when the stream starts (the portal): the
  // listing offers the entry under this title as it is, without the filters for real windows.
  std::optional<std::string> chosenAtStartTitle;

  friend bool operator==(const CaptureWindow&, const CaptureWindow&) = default;
};

// Everything that can be shared at one moment.
struct ShareableContent {
  // In the platform's order (RandR's monitor order).
  std::vector<CaptureDisplay> displays;
  // Back to front (stacking order). Never contains windows of the calling process.
  std::vector<CaptureWindow> windows;
  // One entry per known process (processID > 0) that owns a listed window, in order of first
  // appearance in `windows`.
  std::vector<CaptureApplication> applications;
};

struct ShareableContentOptions {
  // Leave out desktop windows (the ones that draw the wallpaper and icons).
  bool excludesDesktopWindows = true;
  // Leave out windows that are unmapped, minimized or on another workspace.
  bool onScreenWindowsOnly = true;
};

// What one stream captures.
struct CaptureFilter {
  enum class Kind { display, window, application };
  Kind kind = Kind::display;
  // Kind::display and Kind::application: the display whose area is captured.
  CaptureDisplay display;
  // Kind::window: the window whose own contents are captured (independent of the desktop, so
  // windows in front of it never show).
  CaptureWindow window;
  // Kind::application: the process whose top-level windows are composited, back to front, over
  // black, on `display`'s area.
  CaptureApplication application;

  static CaptureFilter ofDisplay(CaptureDisplay display) {
    CaptureFilter filter;
    filter.kind = Kind::display;
    filter.display = std::move(display);
    return filter;
  }
  static CaptureFilter ofWindow(CaptureWindow window) {
    CaptureFilter filter;
    filter.kind = Kind::window;
    filter.window = std::move(window);
    return filter;
  }
  static CaptureFilter ofApplication(CaptureApplication application, CaptureDisplay display) {
    CaptureFilter filter;
    filter.kind = Kind::application;
    filter.application = std::move(application);
    filter.display = std::move(display);
    return filter;
  }
};

struct CaptureStreamConfiguration {
  // The requested buffer size in pixels (at least 1 each). The content is scaled to fit inside it
  // keeping its aspect ratio, but never beyond its native pixels: a buffer is at most as large as
  // the source is on screen, so it may be smaller than requested.
  int width = 0;
  int height = 0;
  // Only PixelBuffer::kFormatBGRA is supported.
  std::uint32_t pixelFormat = PixelBuffer::kFormatBGRA;
  // The pointer is drawn into the frames.
  bool showsCursor = true;
  bool capturesAudio = false;
  // How many delivered buffers may be alive at once (held by the receiver or waiting on the
  // sample queue). While all are in use, no new frame is grabbed; changes keep accumulating.
  int queueDepth = 5;
  // At most one frame per this many seconds (must be positive and finite).
  double minimumFrameInterval = 1.0 / 30;
  bool scalesToFit = true;
};

// Frame status, with the platform's numbering: only complete (0) and idle (1) carry pictures the
// receiver uses; the others may be delivered and are to be ignored.
enum class CaptureFrameStatus : int {
  complete = 0,  // new content
  idle = 1,      // nothing changed since the previous frame; the buffer is that frame's buffer
  blank = 2,
  suspended = 3,
  started = 4,
  stopped = 5,
};

// The information delivered with a frame. Every field may be missing, as with the platform
// services this stands for; the X11 service always fills them.
struct CaptureFrameInfo {
  std::optional<CaptureFrameStatus> status;
  // Where the content lies in the buffer, in points: multiplied by `scaleFactor` it gives buffer
  // pixels.
  std::optional<Rect> contentRect;
  // Buffer pixels per point of `contentRect` and `dirtyRects`.
  std::optional<double> scaleFactor;
  // The areas that changed since the previous delivered frame, in points of the buffer
  // (multiplied by `scaleFactor` they give buffer pixels). May overlap. Absent when unknown.
  std::optional<std::vector<Rect>> dirtyRects;
};

// One delivered frame.
struct CaptureSample {
  // Never written after delivery. Null only in samples the receiver must ignore.
  std::shared_ptr<PixelBuffer> buffer;
  // Absent when the platform sent none.
  std::optional<CaptureFrameInfo> info;
  // When the frame was grabbed, in steady_clock seconds (the clock of CaptureEngine::uptime).
  // The engine paces frames by it, so a stream that grabs on a steady cadence gives each frame
  // its slot's planned time: frames one interval apart then never look early.
  double time = 0;
};

class CaptureStream;

// The receiver's side of a stream.
struct CaptureStreamHandlers {
  // Called on the sample queue for every delivered frame, in order.
  std::function<void(const CaptureSample&)> onSample;
  // Called once, on the service's queue, when the stream stops by itself (source gone, server
  // gone). Not called for a stop() the receiver asked for. `stream` identifies which stream.
  std::function<void(const CaptureStream* stream, const CaptureServiceError& error)> onStopped;
};

// One capture stream. Made stopped; start() begins delivery, stop() ends it. A stream is started
// at most once. Dropping the last reference to a running stream stops it quietly (no callback).
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;

  // Starts delivery. `completion` runs once on the service's queue: success, or the reason (the
  // source is already gone, the server went away, alreadyStarted). After a failure nothing is
  // delivered.
  virtual void start(std::function<void(Result<void, CaptureServiceError>)> completion) = 0;

  // Stops delivery and releases what the stream holds on the server. `completion` runs once on
  // the service's queue; after it no further sample is queued (samples already queued on the
  // sample queue still run). Fails with notStarted when the stream never started or has already
  // stopped (also when it stopped by itself).
  virtual void stop(std::function<void(Result<void, CaptureServiceError>)> completion) = 0;

  // For a source the desktop chooses when sharing starts: what it shared, as far as it tells
  // ("Screen 1920×1080"), once start has succeeded; none before, and for every other source.
  // Safe from any thread.
  [[nodiscard]] virtual std::optional<std::string> sharedTitle() const { return std::nullopt; }
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // Lists what can be shared now. `completion` runs once on the service's queue; fails with
  // noDisplay when no display server can be reached, connectionLost when it went away.
  virtual void shareableContent(
      ShareableContentOptions options,
      std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) = 0;

  // Makes a stopped stream of `filter` with `configuration`, delivering its frames through
  // `handlers` on `sampleQueue` (kept alive by the stream). Fails at once (no stream) with
  // invalidConfiguration or invalidFilter; whether the source still exists is found out by start.
  [[nodiscard]] virtual Result<std::shared_ptr<CaptureStream>, CaptureServiceError> makeStream(
      const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
      std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) = 0;
};

}  // namespace vantorel
