// What an X server has to share: its monitors and its top-level windows.
//
// Free functions over an X11Connection; call them on the connection's queue. Windows or
// monitors that vanish while being read are left out, never reported as errors.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "core/capture/CaptureService.h"
#include "platform/linux/x11/X11Connection.h"

namespace vantorel {

// One monitor in native pixels of the root window, with its display number.
struct X11Monitor {
  std::uint32_t displayID = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool isMain = false;
};

// One top-level window as listed, with where it lies in native root pixels.
struct X11WindowInfo {
  CaptureWindow window;
  int rootX = 0;
  int rootY = 0;
  int width = 0;
  int height = 0;
  int borderWidth = 0;
  bool isMapped = false;
};

// The RandR monitors in RandR's order; the primary one (else the first) is the main one. A
// monitor's display number is its RandR name atom, so it stays the same while it is connected.
// Without RandR 1.5, or when RandR reports none, the whole root window is display 1.
std::vector<X11Monitor> listMonitors(X11Connection& connection);

// The client windows, back to front: _NET_CLIENT_LIST_STACKING when the window manager keeps
// it, else the mapped top-level children of the root (their client window when a window
// manager framed them). Windows of this process are never included. Every window has an
// owning application: its process from _NET_WM_PID, else from the X-Resource extension, else 0
// (a client of another machine).
std::vector<X11WindowInfo> listWindows(X11Connection& connection);

// The monitors and windows in points (native pixels / UI scale) with the applications that own
// the windows (those with a known process), filtered by `options`.
ShareableContent listShareableContent(X11Connection& connection,
                                      const ShareableContentOptions& options);

// The display's frame in points.
CaptureDisplay toCaptureDisplay(const X11Monitor& monitor, int uiScale);

}  // namespace vantorel
