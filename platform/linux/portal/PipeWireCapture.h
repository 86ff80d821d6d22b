// One PipeWire video stream from the desktop's screen-cast node, turned into CaptureSamples.
//
// The stream runs on its own PipeWire thread loop. It negotiates BGRx, BGRA, RGBx or RGBA in
// memory buffers (MemFd, MemPtr) at most `maximumFPS`; an offer of GPU buffers only (DMA-BUF) ends
// it with a text that says so. A frame is cropped to its SPA_META_VideoCrop (a window stream's
// window inside a monitor-sized buffer), and compared with the last frame handed on in 64 x 64
// tiles (TileChanges) within its damage (SPA_META_VideoDamage), or everywhere when the producer
// sent none: the changed tiles are its dirty rectangles, and a frame without a changed tile is not
// handed on at all (some producers repeat unchanged frames with full damage; one that keeps doing
// so is asked again for the rate frameRateToAsk gives, which stops xdg-desktop-portal-wlr 0.7
// repeating). Frames come at most once per minimum interval: one that comes sooner is held (a
// newer one replaces it, their damage adds up) and delivered when the interval has passed, so the
// last picture of a burst is never lost.
//
// Buffers: a BGRx/BGRA frame in a MemFd buffer is handed on without a copy (the buffer goes back
// to the producer when the last PixelBuffer over it is released) as long as at least two of the
// stream's buffers stay with the producer; otherwise, and for MemPtr and RGB orders, it is copied
// once into a buffer of our own. Our own mapping of the memory outlives a renegotiation or the
// end of the stream, so a frame still being encoded stays readable.
//
// Thread-safety: make() and close() may be called from any thread but the PipeWire thread; the
// handlers run on the PipeWire thread. The stream itself is torn down when close() has been called
// and the last frame handed out is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/capture/CaptureService.h"
#include "core/support/Result.h"

namespace vantorel {

class PipeWireCapture : public std::enable_shared_from_this<PipeWireCapture> {
 public:
  struct Settings {
    // The highest frame rate asked of the producer at first (frameRateToAsk may raise it), and
    // the shortest time between two delivered frames.
    int maximumFPS = 30;
    double minimumFrameInterval = 1.0 / 30;
  };
  struct Handlers {
    // Every delivered frame, in order.
    std::function<void(CaptureSample)> onFrame;
    // Once, when the stream first streams (the format and buffers are agreed).
    std::function<void()> onStreaming;
    // Once, when the stream failed or the producer went away; `reason` is the text to show.
    std::function<void(std::string reason)> onEnded;
  };

  // The texts of the two ways a negotiation fails.
  static const char* const kDmaBufOnlyText;
  static const char* const kNoReadableFormatText;

  // Connects to the PipeWire remote `fd` (taken over) and links a stream to `node`.
  static Result<std::shared_ptr<PipeWireCapture>, std::string> make(int fd, std::uint32_t node,
                                                                    Settings settings,
                                                                    Handlers handlers);
  ~PipeWireCapture();
  PipeWireCapture(const PipeWireCapture&) = delete;
  PipeWireCapture& operator=(const PipeWireCapture&) = delete;

  // No handler runs after this returns; the stream is deactivated.
  void close();

  // The damage rectangles of `regions` (count entries) in buffer pixels, or the whole
  // width x height buffer when there are none. Pure; exposed for tests.
  struct Region {
    std::int32_t x, y;
    std::uint32_t width, height;
  };
  static std::vector<Rect> damageRects(const Region* regions, std::size_t count, int width,
                                       int height);

  // The highest frame rate to ask the producer for: the engine's `fps`, or kRepeatFreeFPS once
  // the producer has sent kRepeatsBeforeRaise frames in a row (`unchangedInARow`) whose damage
  // said they changed but that showed nothing new. xdg-desktop-portal-wlr 0.7 repeats a still
  // screen at the full rate with full damage when asked for less than about 25 frames a second,
  // and never at 27 or more; every repeat costs a compare of the whole frame. Frames that come
  // faster than `fps` are held back here (see above), so the engine's rate stays the same. Pure;
  // exposed for tests.
  static constexpr int kRepeatsBeforeRaise = 10;
  static constexpr int kRepeatFreeFPS = 30;
  static int frameRateToAsk(int fps, int unchangedInARow);

 private:
  struct Private;
  struct Slot;
  PipeWireCapture();
  void giveBack(const std::shared_ptr<Slot>& slot);

  std::unique_ptr<Private> p_;
};

}  // namespace vantorel
