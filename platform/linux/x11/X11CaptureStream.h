// One X11 capture stream: a monitor's area of the screen, one window's own contents, or one
// process's windows composited over black on a monitor's area.
//
// How frames are made: the connection's events are read as soon as they arrive. A change (Damage
// rectangles, which accumulate between grabs; the pointer moved; a window moved or resized) asks
// for a grab: at once when the last grab was at least one minimum frame interval ago, else at
// the next slot of that cadence, so a still screen's first change leaves at once and changes
// that keep coming leave on a steady 1/fps cadence. A grab takes the Damage first, then the
// pixels (into a pooled buffer, MIT-SHM where it can), draws the cursor in (XFixes) and delivers
// a complete frame with the changed rectangles and its slot's planned time. The first interval
// without a change delivers one idle frame (the previous buffer again); after that nothing is
// delivered until the next change. A timer once per interval polls the pointer and the monitor.
// Damage is only a hint: while none came for a second, a grab once a second is compared with
// the last frame (sampled rows first, the whole frame only when they agree), and a difference is
// delivered as a change of the whole frame. Without Damage every interval's grab is compared that
// way; without MIT-SHM grabs use XGetImage; without Composite a window is read from the screen.
//
// Buffers are at most the source's native size (the requested size is a bound, never a reason
// to upscale), fitted to the requested size with the aspect ratio kept. A frame's content
// rectangle and dirty rectangles are in points (native pixels / UI scale) and its scale factor
// turns them into buffer pixels.
//
// The stream stops by itself, and says so through onStopped, when its window closes, its
// monitor is unplugged, its application quits or the X server goes away.
//
// Thread-safety: start, stop and the destructor may be called from any thread; all X work runs
// on the connection's queue.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/capture/CaptureService.h"
#include "core/support/SerialQueue.h"
#include "platform/linux/x11/X11Connection.h"

namespace vantorel {

class X11CaptureStream final : public CaptureStream {
 public:
  // Gives the connection to use, on the connection's queue (opening one when needed).
  using Connector = std::function<Result<std::shared_ptr<X11Connection>, CaptureServiceError>()>;

  X11CaptureStream(std::shared_ptr<SerialQueue> connectionQueue, Connector connector,
                   CaptureFilter filter, CaptureStreamConfiguration configuration,
                   std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers);
  // Stops a running stream quietly (no onStopped).
  ~X11CaptureStream() override;

  void start(std::function<void(Result<void, CaptureServiceError>)> completion) override;
  void stop(std::function<void(Result<void, CaptureServiceError>)> completion) override;

  // Why `filter` with `configuration` cannot make a stream (a size below one pixel, a format
  // other than BGRA, an interval that is not a positive number, a queue depth below 1, a source
  // without area), or nothing.
  static std::optional<CaptureServiceError> validate(
      const CaptureFilter& filter, const CaptureStreamConfiguration& configuration);

  // The buffer size for a source of `nativeWidth` x `nativeHeight` pixels and a requested size:
  // the largest size with the source's aspect ratio that fits the request and is not larger
  // than the source; at least 1 x 1.
  static std::pair<int, int> outputSize(int nativeWidth, int nativeHeight, int requestedWidth,
                                        int requestedHeight);

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vantorel
