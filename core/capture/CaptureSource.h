// The shareable sources the menu lists: whole displays, single windows and applications (all
// windows of one application on one display), and the pure functions that turn what the capture
// service reports into menu entries.
//
// Everything here is a plain value or a pure, deterministic function; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/CaptureGeometry.h"

namespace vantorel {

// What the service reports about one on-screen window.
struct WindowCandidate {
  std::uint32_t windowID = 0;
  std::optional<std::string> title;
  std::optional<std::string> appName;   // the owning application's name
  std::optional<std::string> bundleID;  // the owning application's identifier
  std::int32_t processID = 0;           // 0 when no application owns the window
  std::int64_t layer = 0;               // 0 is the normal application layer
  Rect frame;                           // points
  bool hasApp = false;                  // an application owns the window

  friend bool operator==(const WindowCandidate&, const WindowCandidate&) = default;
};

// What the service reports about one display.
struct DisplayCandidate {
  std::uint32_t displayID = 0;
  Rect frame;  // points, in the global desktop space
  bool isMain = false;

  friend bool operator==(const DisplayCandidate&, const DisplayCandidate&) = default;
};

struct AppSource;

// One entry of the menu. `id` is the key the menu, the coordinator and the capture engine share.
struct CaptureSource {
  enum class Kind { display, window, app };

  std::string id;
  Kind kind = Kind::display;
  std::string title;
  Size size;  // points: the display's size for display and app entries, the frame's for windows

  friend bool operator==(const CaptureSource&, const CaptureSource&) = default;

  // "display-" / "window-" / "app-" followed by the number in decimal.
  static std::string displayID(std::uint32_t displayNumber);
  static std::string windowID(std::uint32_t windowNumber);
  static std::string appID(std::int32_t processID);

  // The windows worth offering, as entries of kind window titled "<app name or App>: <title>".
  // A window is offered when it has an owning application, a non-empty title (spaces count), is
  // not owned by `excludingBundleID` (a window without a bundle identifier is never excluded), is
  // on layer 0, and its frame is at least 200 x 150 (absolute values; NaN sizes are not
  // offered). Sorted stably by app name, then title (localizedStandardCompare, absent as empty),
  // then window number.
  static std::vector<CaptureSource> windowSources(
      const std::vector<WindowCandidate>& candidates,
      const std::optional<std::string>& excludingBundleID = std::nullopt);

  // One entry per process among the offered windows (same filter as windowSources), titled
  // "<app name or App> (app)" after the process's largest window (the earliest among equal areas)
  // and placed on the first display whose frame contains that window's centre; when none does, on
  // the first main display, or the first display when none is main. Empty when `displays` is
  // empty. Sorted stably by title (localizedStandardCompare), then process identifier.
  static std::vector<AppSource> appSources(
      const std::vector<WindowCandidate>& candidates, const std::vector<DisplayCandidate>& displays,
      const std::optional<std::string>& excludingBundleID = std::nullopt);

  // The same entries in menu order: displays first, then applications, then windows; within a
  // kind, the given order.
  static std::vector<CaptureSource> menuOrder(std::vector<CaptureSource> sources);
};

// An application entry tied to its process and the display it is captured on.
struct AppSource {
  CaptureSource source;  // of kind app
  std::int32_t processID = 0;
  std::uint32_t displayID = 0;

  friend bool operator==(const AppSource&, const AppSource&) = default;
};

}  // namespace vantorel

namespace vantorel::detail {

// Mixes the hash of `value` into `seed` (the usual boost-style combination).
template <typename T>
void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

inline void hashCombine(std::size_t& seed, const Size& size) {
  hashCombine(seed, size.width);
  hashCombine(seed, size.height);
}

inline void hashCombine(std::size_t& seed, const Rect& rect) {
  hashCombine(seed, rect.x);
  hashCombine(seed, rect.y);
  hashCombine(seed, rect.width);
  hashCombine(seed, rect.height);
}

}  // namespace vantorel::detail

template <>
struct std::hash<vantorel::CaptureSource> {
  std::size_t operator()(const vantorel::CaptureSource& s) const {
    std::size_t seed = 0;
    vantorel::detail::hashCombine(seed, s.id);
    vantorel::detail::hashCombine(seed, static_cast<int>(s.kind));
    vantorel::detail::hashCombine(seed, s.title);
    vantorel::detail::hashCombine(seed, s.size);
    return seed;
  }
};

template <>
struct std::hash<vantorel::WindowCandidate> {
  std::size_t operator()(const vantorel::WindowCandidate& w) const {
    std::size_t seed = 0;
    vantorel::detail::hashCombine(seed, w.windowID);
    vantorel::detail::hashCombine(seed, w.title);
    vantorel::detail::hashCombine(seed, w.appName);
    vantorel::detail::hashCombine(seed, w.bundleID);
    vantorel::detail::hashCombine(seed, w.processID);
    vantorel::detail::hashCombine(seed, w.layer);
    vantorel::detail::hashCombine(seed, w.frame);
    vantorel::detail::hashCombine(seed, w.hasApp);
    return seed;
  }
};

template <>
struct std::hash<vantorel::DisplayCandidate> {
  std::size_t operator()(const vantorel::DisplayCandidate& d) const {
    std::size_t seed = 0;
    vantorel::detail::hashCombine(seed, d.displayID);
    vantorel::detail::hashCombine(seed, d.frame);
    vantorel::detail::hashCombine(seed, d.isMain);
    return seed;
  }
};

template <>
struct std::hash<vantorel::AppSource> {
  std::size_t operator()(const vantorel::AppSource& a) const {
    std::size_t seed = 0;
    vantorel::detail::hashCombine(seed, a.source);
    vantorel::detail::hashCombine(seed, a.processID);
    vantorel::detail::hashCombine(seed, a.displayID);
    return seed;
  }
};
