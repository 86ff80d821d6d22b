// The capture service on Wayland desktops: the xdg-desktop-portal ScreenCast interface over the
// session bus, with the frames coming through PipeWire (PortalCaptureStream, PipeWireCapture).
//
// The portal, not the program, chooses what is shared: the listing offers one display titled
// "Screen (chosen when sharing starts)" and, when the portal's AvailableSourceTypes include
// windows, one window titled "Window (chosen when sharing starts)"; no applications. The
// desktop's own dialog picks the screen or window when the stream starts, and the choice is
// remembered through the portal's restore token, kept in the preferences ("portalRestoreToken",
// with the kind it was made for in "portalRestoreType").
//
// A session bus without a portal fails listing and start with serviceUnavailable, "Vantorel
// can't share the screen: xdg-desktop-portal is not running."
//
// Thread-safety: every member may be called from any thread. D-Bus work runs on the portal's
// bus thread; completions and stream-stopped callbacks run on the service's queue
// "com.kelvaro.vantorel.portal".
#pragma once

#include <memory>

#include "core/capture/CaptureService.h"
#include "core/support/Preferences.h"
#include "core/support/SerialQueue.h"

namespace vantorel {

class PortalBus;
struct PortalCallError;

class PortalCaptureService final : public CaptureService {
 public:
  static constexpr const char* kScreenTitle = "Screen (chosen when sharing starts)";
  static constexpr const char* kWindowTitle = "Window (chosen when sharing starts)";
  static constexpr const char* kNoPortalText =
      "Vantorel can't share the screen: xdg-desktop-portal is not running.";
  static constexpr const char* kNoScreenCastText =
      "Vantorel can't share the screen: xdg-desktop-portal offers no screen sharing on this "
      "desktop.";

  // What a failed portal call means for the user: serviceUnavailable with one of the two texts
  // above when the portal or its screen-cast backend is missing, else captureFailed.
  static CaptureServiceError errorOf(const PortalCallError& error);

  // Nothing is opened yet; the bus is reached on first use. `preferences` keeps the restore
  // token and must not be null.
  static std::shared_ptr<PortalCaptureService> make(std::shared_ptr<Preferences> preferences);
  ~PortalCaptureService() override;

  void shareableContent(
      ShareableContentOptions options,
      std::function<void(Result<ShareableContent, CaptureServiceError>)> completion) override;

  // The stream comes at the size the desktop sends (the chosen screen's or window's pixels): the
  // source is not known before the dialog, so the requested size is not applied.
  Result<std::shared_ptr<CaptureStream>, CaptureServiceError> makeStream(
      const CaptureFilter& filter, const CaptureStreamConfiguration& configuration,
      std::shared_ptr<SerialQueue> sampleQueue, CaptureStreamHandlers handlers) override;

 private:
  explicit PortalCaptureService(std::shared_ptr<Preferences> preferences);

  // Constant after construction.
  const std::shared_ptr<Preferences> preferences_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<PortalBus> bus_;
};

}  // namespace vantorel
