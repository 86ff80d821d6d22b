/*
 * Asks the X server for its monitors and top-level windows and turns them into the capture
 * service's displays, windows and applications. listShareableContent() drives it: listMonitors()
 * supplies the displays, and listWindows() collects each window's geometry, title, layer,
 * visibility and owner, which are then filtered by the options. Nothing is cached here, so each
 * call sees the desktop as it is. Windows may vanish between two requests, so the queries on them
 * run inside error traps, and a failed one means a skipped window or a fallback value.
 */
#include "platform/linux/x11/X11Listing.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

namespace vantorel {
namespace {

// Window layers: 0 is the normal application layer; the others follow the usual desktop order.
constexpr std::int64_t kDesktopLayer = -1000;
constexpr std::int64_t kBelowLayer = -1;
constexpr std::int64_t kFloatingLayer = 3;  // utility windows, toolbars, always on top
constexpr std::int64_t kDockLayer = 20;
constexpr std::int64_t kPopupLayer = 101;  // menus, tooltips, notifications, unmanaged windows

// An absent list counts as one that does not contain the atom.
bool hasAtom(const std::optional<std::vector<unsigned long>>& list, Atom atom) {
  return list && std::find(list->begin(), list->end(), atom) != list->end();
}

// Makes empty text count as absent, so that value_or() moves on to the next choice.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The layer from _NET_WM_WINDOW_TYPE and _NET_WM_STATE; `isDesktop` is set for desktop windows.
std::int64_t layerOf(X11Connection& x, Window window, bool overrideRedirect, bool& isDesktop) {
  isDesktop = false;
  // Override-redirect windows bypass the window manager, so its hints are not even read for them.
  if (overrideRedirect) return kPopupLayer;
  const auto types = x.longProperty(window, x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  const auto states = x.longProperty(window, x.atom("_NET_WM_STATE"), XA_ATOM);
  if (types && !types->empty()) {
    // The first type the window manager knows applies; all the ones below are.
    for (const unsigned long type : *types) {
      if (type == x.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) {
        isDesktop = true;
        return kDesktopLayer;
      }
      if (type == x.atom("_NET_WM_WINDOW_TYPE_DOCK")) return kDockLayer;
      if (type == x.atom("_NET_WM_WINDOW_TYPE_UTILITY") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_TOOLBAR")) {
        return kFloatingLayer;
      }
      if (type == x.atom("_NET_WM_WINDOW_TYPE_MENU") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_TOOLTIP") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_SPLASH") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_COMBO") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_DND")) {
        return kPopupLayer;
      }
      if (type == x.atom("_NET_WM_WINDOW_TYPE_NORMAL") ||
          type == x.atom("_NET_WM_WINDOW_TYPE_DIALOG")) {
        // Leaves the loop so that the state decides: a dialog marked ABOVE gets layer 3. The types
        // that return above ignore the state, so a dock stays at 20 even when marked BELOW.
        break;
      }
    }
  }
  // ABOVE wins if a window carries both states.
  if (hasAtom(states, x.atom("_NET_WM_STATE_ABOVE"))) return kFloatingLayer;
  if (hasAtom(states, x.atom("_NET_WM_STATE_BELOW"))) return kBelowLayer;
  return 0;
}

// The process of the client that made `window`, as the X-Resource extension knows it; 0 when
// the server cannot tell (a client of another machine, or no X-Resource).
std::int32_t clientProcessOf(X11Connection& x, Window window) {
  if (!x.extensions().xres) return 0;
  XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  x.beginTrap();
  const Status status = XResQueryClientIds(x.display(), 1, &query, &count, &values);
  const bool failed = x.endTrap(false).has_value();
  pid_t pid = -1;
  // Success is zero, so this test runs opposite to the plain truth tests on the Status of
  // XQueryTree() below.
  if (status == Success && !failed && values != nullptr) {
    // Stops at the first positive process id; entries that carry none give -1 and are passed over.
    for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
  }
  if (values != nullptr) XResClientIdsDestroy(count, values);
  return pid > 0 ? static_cast<std::int32_t>(pid) : 0;
}

// The process that owns `window`: _NET_WM_PID, else the one X-Resource names; 0 when unknown.
std::int32_t processOf(X11Connection& x, Window window) {
  const auto pids = x.longProperty(window, x.atom("_NET_WM_PID"), XA_CARDINAL);
  if (pids && !pids->empty()) {
    // The mask keeps the value from turning negative in 32 bits. A result of 0 counts as unknown
    // and leads to the X-Resource query.
    const auto pid = static_cast<std::int32_t>(pids->front() & 0x7FFFFFFF);
    if (pid > 0) return pid;
  }
  return clientProcessOf(x, window);
}

// The client window inside a top-level frame: the frame itself when it carries WM_STATE or
// nothing below it does (no window manager), else the first child that does.
Window clientWindowOf(X11Connection& x, Window frame) {
  const Atom wmState = x.atom("WM_STATE");
  // The property's type is WM_STATE too, which is why the atom is passed twice. Its presence is
  // what counts, not its content.
  if (x.longProperty(frame, wmState, wmState)) return frame;
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  x.beginTrap();
  const Status ok = XQueryTree(x.display(), frame, &rootReturn, &parent, &children, &count);
  const bool failed = x.endTrap(false).has_value();
  Window client = frame;
  if (ok && !failed && children != nullptr) {
    // Looks at direct children only, in the server's bottom-to-top order. If none matches, the
    // frame stands in for the client.
    for (unsigned int i = 0; i < count; ++i) {
      if (x.longProperty(children[i], wmState, wmState)) {
        client = children[i];
        break;
      }
    }
  }
  if (children != nullptr) XFree(children);
  return client;
}

// The top-level windows back to front, and whether they came from the window manager's list.
std::vector<Window> topLevelWindows(X11Connection& x, bool& fromWindowManager) {
  const auto stacking = x.longProperty(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  // An empty list is treated like a missing one, and the server's own window tree is read instead.
  if (stacking && !stacking->empty()) {
    fromWindowManager = true;
    return {stacking->begin(), stacking->end()};
  }
  fromWindowManager = false;
  std::vector<Window> result;
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  x.beginTrap();
  const Status ok = XQueryTree(x.display(), x.root(), &rootReturn, &parent, &children, &count);
  const bool failed = x.endTrap(false).has_value();
  if (ok && !failed && children != nullptr) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      // Each child gets its own trap, as one may be destroyed after the tree was read. The trap
      // around XQueryTree() has ended by now, as it must, since traps do not nest.
      x.beginTrap();
      const Status found = XGetWindowAttributes(x.display(), children[i], &attributes);
      const bool gone = x.endTrap(false).has_value();
      // Unmapped windows are dropped on this path, while the window manager's list is passed on
      // unfiltered. InputOnly windows have no pixels to capture.
      if (!found || gone || attributes.map_state != IsViewable || attributes.c_class == InputOnly)
        continue;
      // A window manager puts no frame around an override-redirect window, so there is no client
      // to look for inside it.
      result.push_back(attributes.override_redirect ? children[i] : clientWindowOf(x, children[i]));
    }
  }
  if (children != nullptr) XFree(children);
  return result;
}

}  // namespace

std::vector<X11Monitor> listMonitors(X11Connection& x) {
  std::vector<X11Monitor> monitors;
  if (x.extensions().randr) {
    int count = 0;
    x.beginTrap();
    // True asks for active monitors only.
    XRRMonitorInfo* info = XRRGetMonitors(x.display(), x.root(), True, &count);
    const bool failed = x.endTrap(false).has_value();
    if (info != nullptr && !failed) {
      for (int i = 0; i < count; ++i) {
        if (info[i].width <= 0 || info[i].height <= 0) continue;
        monitors.push_back({static_cast<std::uint32_t>(info[i].name), info[i].x, info[i].y,
                            info[i].width, info[i].height, info[i].primary != 0});
      }
    }
    if (info != nullptr) XRRFreeMonitors(info);
  }
  // Covers a server without RandR 1.5, a failed request and a list without usable monitors alike:
  // the whole root window becomes one main display with id 1.
  if (monitors.empty() && x.isAlive()) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x.display(), x.root(), &attributes)) {
      monitors.push_back({1, 0, 0, attributes.width, attributes.height, true});
    }
  }
  // Together with the loop below, this leaves exactly one main monitor in a list that is not
  // empty: here one is chosen if none is primary, there the extra ones are cleared.
  if (!monitors.empty() &&
      std::none_of(monitors.begin(), monitors.end(), [](const auto& m) { return m.isMain; })) {
    monitors.front().isMain = true;
  }
  // Only one main display, the first primary one.
  bool seenMain = false;
  for (auto& monitor : monitors) {
    if (monitor.isMain && seenMain) monitor.isMain = false;
    if (monitor.isMain) seenMain = true;
  }
  return monitors;
}

// Keeps the back-to-front order of topLevelWindows(). Sizes and positions in X11WindowInfo stay in
// pixels, while the CaptureWindow inside it gets points.
std::vector<X11WindowInfo> listWindows(X11Connection& x) {
  bool fromWindowManager = false;
  const std::vector<Window> windows = topLevelWindows(x, fromWindowManager);
  const pid_t ourPID = getpid();
  const double scale = x.uiScale();
  std::vector<X11WindowInfo> result;
  result.reserve(windows.size());
  for (const Window window : windows) {
    // If the server goes away midway, the windows gathered so far are returned.
    if (!x.isAlive()) break;
    XWindowAttributes attributes;
    x.beginTrap();
    const Status found = XGetWindowAttributes(x.display(), window, &attributes);
    const bool gone = x.endTrap(false).has_value();
    if (!found || gone) continue;

    const std::int32_t pid = processOf(x, window);
    // Leaves out this process's own windows. A window with an unknown process (0) is kept.
    if (pid != 0 && pid == ourPID) continue;

    int rootX = 0, rootY = 0;
    Window child = 0;
    x.beginTrap();
    // The window's own x and y are relative to its parent, which may be a window manager's frame,
    // so its origin is translated to root coordinates instead.
    XTranslateCoordinates(x.display(), window, x.root(), 0, 0, &rootX, &rootY, &child);
    if (x.endTrap(false)) continue;

    X11WindowInfo info;
    info.rootX = rootX;
    info.rootY = rootY;
    info.width = attributes.width;
    info.height = attributes.height;
    info.borderWidth = attributes.border_width;
    info.isMapped = attributes.map_state == IsViewable;

    CaptureWindow& w = info.window;
    w.windowID = static_cast<std::uint32_t>(window);
    w.title = x.textProperty(window, x.atom("_NET_WM_NAME"));
    // The older property is read only when the first is absent; an empty _NET_WM_NAME stays as an
    // empty title.
    if (!w.title) w.title = x.textProperty(window, XA_WM_NAME);
    bool isDesktop = false;
    w.layer = layerOf(x, window, attributes.override_redirect, isDesktop);
    if (isDesktop) w.layer = kDesktopLayer;
    // Division is in floating point: at scale 2, a window at x = 201 with width 1600 gets x =
    // 100.5 and width 800.
    w.frame =
        Rect{rootX / scale, rootY / scale, attributes.width / scale, attributes.height / scale};
    const auto states = x.longProperty(window, x.atom("_NET_WM_STATE"), XA_ATOM);
    // Being mapped is not enough: the window manager may keep a window mapped and mark it hidden.
    w.isOnScreen = info.isMapped && !hasAtom(states, x.atom("_NET_WM_STATE_HIDDEN"));
    if (fromWindowManager) {
      const auto desktop = x.longProperty(window, x.atom("_NET_WM_DESKTOP"), XA_CARDINAL);
      // Both properties are needed to judge; if either is missing, the answer from the mapped and
      // hidden tests stands. A window on desktop 2 while desktop 0 is current is marked as not on
      // screen.
      const auto current = x.longProperty(x.root(), x.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
      if (desktop && current && !desktop->empty() && !current->empty() &&
          desktop->front() != 0xFFFFFFFFul && (desktop->front() & 0xFFFFFFFFul) != current->front())
        w.isOnScreen = false;
    }
    {
      // Every client window has an owner; its process stays 0 when nothing names it.
      CaptureApplication app;
      app.processID = pid;
      const auto applicationID = nonEmpty(x.textProperty(window, x.atom("_GTK_APPLICATION_ID")));
      std::optional<std::string> className;
      // Starts out null so that the frees below can tell whether Xlib filled the strings in.
      XClassHint hint{nullptr, nullptr};
      x.beginTrap();
      const Status hasClass = XGetClassHint(x.display(), window, &hint);
      const bool classFailed = x.endTrap(false).has_value();
      if (hasClass && !classFailed) {
        // The class is preferred to the instance name, and an empty string counts as missing.
        if (hint.res_class != nullptr && *hint.res_class != '\0') {
          className = hint.res_class;
        } else if (hint.res_name != nullptr && *hint.res_name != '\0') {
          className = hint.res_name;
        }
      }
      // The two strings are separate allocations owned by the caller, so each is freed, whichever
      // one was used.
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
      // Name and identifier prefer opposite sources and fall back on each other. A class "Editor"
      // without an application ID gives "Editor" for both; with neither source, both are empty.
      app.applicationName = className.value_or(applicationID.value_or(""));
      app.bundleID = applicationID.value_or(className.value_or(""));
      w.owningApplication = std::move(app);
    }
    result.push_back(std::move(info));
  }
  return result;
}

// Converts pixels to points, origin included: at scale 2, a 2560 x 1440 monitor at x = 1920
// becomes 1280 x 720 at x = 960.
CaptureDisplay toCaptureDisplay(const X11Monitor& monitor, int uiScale) {
  const double scale = uiScale;
  return CaptureDisplay{
      monitor.displayID,
      Rect{monitor.x / scale, monitor.y / scale, monitor.width / scale, monitor.height / scale},
      monitor.isMain};
}

ShareableContent listShareableContent(X11Connection& x, const ShareableContentOptions& options) {
  ShareableContent content;
  for (const X11Monitor& monitor : listMonitors(x)) {
    content.displays.push_back(toCaptureDisplay(monitor, x.uiScale()));
  }
  for (X11WindowInfo& info : listWindows(x)) {
    CaptureWindow& window = info.window;
    // Windows filtered out here or on the next line add no application either, so an application
    // is listed only through a window that is kept.
    if (options.onScreenWindowsOnly && !window.isOnScreen) continue;
    if (options.excludesDesktopWindows && window.layer == kDesktopLayer) continue;
    if (window.owningApplication && window.owningApplication->processID > 0) {
      const std::int32_t pid = window.owningApplication->processID;
      // One entry per process, taken from its backmost kept window. Windows with an unknown
      // process are still listed, but add no application.
      if (std::none_of(content.applications.begin(), content.applications.end(),
                       [pid](const auto& app) { return app.processID == pid; })) {
        content.applications.push_back(*window.owningApplication);
      }
    }
    // The move comes last, because the application is read from the window above.
    content.windows.push_back(std::move(window));
  }
  return content;
}

}  // namespace vantorel
