// Which capture service this desktop session gets: the desktop portal (PortalCaptureService) on
// Wayland, X11 (X11CaptureService) otherwise.
//
// The portal when XDG_SESSION_TYPE is "wayland", or when WAYLAND_DISPLAY is set and DISPLAY is
// not; X11 otherwise. VANTOREL_CAPTURE=x11 or VANTOREL_CAPTURE=portal overrides the guess. The
// choice is logged once per process (category "capture").
// Thread-safety: the functions may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/capture/CaptureService.h"
#include "core/support/Preferences.h"

namespace vantorel {

enum class CaptureServiceKind { x11, portal };

// The kind for an environment read through `variable` (absent: unset). Pure.
CaptureServiceKind chooseCaptureService(
    const std::function<std::optional<std::string>(const char* name)>& variable);

// The service for this process's environment; `preferences` keeps the portal's restore token.
std::shared_ptr<CaptureService> makeCaptureService(std::shared_ptr<Preferences> preferences);

}  // namespace vantorel
