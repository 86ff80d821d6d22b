/*
 * Picks the capture service from environment variables and builds it. The decision reads variables
 * only through a function passed in, so it can run against any set of values; makeCaptureService()
 * passes the process environment.
 */
#include "Vantorel/CaptureServiceChoice.h"

#include <cstdlib>
#include <mutex>

#include "core/support/Logger.h"
#include "platform/linux/portal/PortalCaptureService.h"
#include "platform/linux/x11/X11CaptureService.h"

namespace vantorel {

CaptureServiceKind chooseCaptureService(
    const std::function<std::optional<std::string>(const char* name)>& variable) {
  const std::optional<std::string> forced = variable("VANTOREL_CAPTURE");
  // An unset variable equals neither word, and an unknown value is ignored, so both go on to the
  // session checks.
  if (forced == "x11") return CaptureServiceKind::x11;
  if (forced == "portal") return CaptureServiceKind::portal;
  if (variable("XDG_SESSION_TYPE") == "wayland") return CaptureServiceKind::portal;
  const auto isSet = [&](const char* name) {
    const auto value = variable(name);
    return value && !value->empty();
  };
  // With both displays set the choice is X11. An empty value counts as unset.
  if (isSet("WAYLAND_DISPLAY") && !isSet("DISPLAY")) return CaptureServiceKind::portal;
  return CaptureServiceKind::x11;
}

std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Preferences> preferences) {
  const CaptureServiceKind kind = chooseCaptureService([](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  // Shared by all calls, so later services are created without another log line.
  static std::once_flag logged;
  std::call_once(logged, [kind] {
    Logger("capture").notice("capture service: %{public}s", kind == CaptureServiceKind::portal
                                                                ? "desktop portal (Wayland)"
                                                                : "X11");
  });
  if (kind == CaptureServiceKind::portal) {
    return PortalCaptureService::make(std::move(preferences));
  }
  return X11CaptureService::make();
}

}  // namespace vantorel
