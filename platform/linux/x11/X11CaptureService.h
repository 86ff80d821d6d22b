// The capture service on an X11 desktop: RandR monitors, EWMH windows, and capture streams
// (X11CaptureStream) over one X connection.
//
// The connection is opened on first use and again after the server went away; all X work runs
// on the service's queue "com.kelvaro.vantorel.x11", so the connection is never touched from two
// threads at once. Completions and stream-stopped callbacks run on that queue.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/capture/CaptureService.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class X11Connection;

// Kept free of Xlib's headers (and their macros) so the application can include it.
class X11CaptureService final : public CaptureService {
 public:
  // `displayName` empty: $DISPLAY. Nothing is opened yet.
  static std::shared_ptr<X11CaptureService> make(std::string displayName = {});
  // Closes the connection on its queue.
  ~X11CaptureService() override;

  void shareableContent(
      ShareableContentOptions options,
      std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) override;

  Result<std::shared_ptr<CaptureStream>, CaptureServiceError> makeStream(
      const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
      std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) override;

  // The queue that owns the connection.
  const std::shared_ptr<SerialQueue>& queue() const { return state_->queue; }

 private:
  // What the service and its streams share; `connection` is touched on `queue` only.
  struct State {
    std::shared_ptr<SerialQueue> queue;
    std::string displayName;
    std::shared_ptr<X11Connection> connection;
    // The live connection, opened when there is none or the old one died.
    Result<std::shared_ptr<X11Connection>, CaptureServiceError> connect();
  };

  explicit X11CaptureService(std::string displayName);

  // Constant after construction.
  const std::shared_ptr<State> state_;
};

}  // namespace vantorel
