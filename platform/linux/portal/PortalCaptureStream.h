// One screen cast through the desktop portal: CreateSession, SelectSources, Start and
// OpenPipeWireRemote on org.freedesktop.portal.ScreenCast, then a PipeWireCapture on the remote.
//
// SelectSources asks for one monitor (display filter) or one window (window filter), the cursor
// embedded when the portal offers that (else drawn by nobody), persist_mode 2 and, when the
// preferences hold a restore token made for the same kind, that token, so a desktop that honours
// it does not ask again. The token Start returns replaces it; a start that fails or is cancelled
// after a token was sent drops it, so the next start asks.
//
// Start completes once the PipeWire stream streams. A cancelled dialog fails it with
// "Screen sharing was cancelled." (code cancelled); a portal that refuses with "The desktop could
// not start the screen share."; a stream that cannot be read with PipeWireCapture's text. Once
// running, the session's Closed signal or the PipeWire stream ending stops the stream by itself
// with "The desktop ended the screen share." (code sourceGone). A stop while the desktop's dialog
// is open never takes the dialog away (GNOME's portal crashes then, whether by Request.Close,
// Session.Close or its client leaving): it fails the start at once, and the session is closed
// once the dialog is answered; the stop completes then, or after five seconds at the latest.
//
// Thread-safety: start, stop and the destructor may be called from any thread; the portal work
// runs on the bus thread, completions and onStopped on the service's queue.
#pragma once

#include <cstdint>
#include <memory>

#include "core/capture/CaptureService.h"
#include "core/support/Preferences.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class PortalBus;

class PortalCaptureStream final : public CaptureStream {
 public:
  static constexpr const char* kTokenKey = "portalRestoreToken";
  static constexpr const char* kTokenTypeKey = "portalRestoreType";
  static constexpr const char* kCancelledText = "Screen sharing was cancelled.";
  static constexpr const char* kRefusedText = "The desktop could not start the screen share.";
  static constexpr const char* kEndedText = "The desktop ended the screen share.";

  PortalCaptureStream(std::shared_ptr<PortalBus> bus, std::shared_ptr<SerialQueue> serviceQueue,
                      std::shared_ptr<Preferences> preferences, CaptureFilter filter,
                      CaptureStreamConfiguration configuration,
                      std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers);
  // Ends a running cast quietly (no onStopped).
  ~PortalCaptureStream() override;

  // The portal's cursor modes (bits: 1 hidden, 2 embedded, 4 metadata).
  static constexpr std::uint32_t kCursorHidden = 1;
  static constexpr std::uint32_t kCursorEmbedded = 2;
  static constexpr std::uint32_t kCursorMetadata = 4;
  // The cursor_mode to ask for among the `offered` ones: embedded when the cursor is wanted and
  // offered, else hidden, else embedded; 0 (ask for none, the portal's default) when the portal
  // offers only metadata, which the stream does not draw.
  static std::uint32_t cursorMode(std::uint32_t offered, bool showsCursor);

  void start(std::function<void(Result<void, CaptureServiceError>)> completion) override;
  void stop(std::function<void(Result<void, CaptureServiceError>)> completion) override;
  // "Screen" or "Window" (the kind asked for) and the stream's size as Start gave it ("Screen
  // 1920×1080"), once Start has answered.
  [[nodiscard]] std::optional<std::string> sharedTitle() const override;

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vantorel
