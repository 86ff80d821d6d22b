/*
 * Turns the windows and displays a capture service reports into the entries of a sharing menu.
 * Window and application entries both start from one shared filter, so an application is listed
 * only if at least one of its windows would be. Window entries are then sorted and titled;
 * application entries are first reduced to one window per process, which decides the entry's name
 * and display. Putting the kinds in menu order is a separate last step that leaves the order
 * inside each kind alone. Nothing is kept between calls.
 */
#include "core/capture/CaptureSource.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/support/LocalizedStandardCompare.h"

namespace vantorel {

namespace {

constexpr double kMinimumWindowWidth = 200;
constexpr double kMinimumWindowHeight = 150;

// The view points into the caller's string, so it must not outlive `text`. Absent and empty texts
// compare as equal.
std::string_view orEmpty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

// Only an absent name is replaced; a present but empty one is returned as it is.
std::string appNameOrDefault(const std::optional<std::string>& appName) {
  return appName ? *appName : std::string("App");
}

bool isOffered(const WindowCandidate& w, const std::optional<std::string>& excludingBundleID) {
  if (!w.hasApp) return false;
  // windowSources dereferences the title without a check and relies on this test.
  if (!w.title || w.title->empty()) return false;
  if (excludingBundleID && w.bundleID && *excludingBundleID == *w.bundleID) return false;
  if (w.layer != 0) return false;
  // Written so that a size that is not a number is not offered.
  return std::fabs(w.frame.width) >= kMinimumWindowWidth &&
         std::fabs(w.frame.height) >= kMinimumWindowHeight;
}

// Keeps the order of `candidates`; the tie between equally large windows in appSources depends on
// it.
std::vector<WindowCandidate> offeredWindows(const std::vector<WindowCandidate>& candidates,
                                            const std::optional<std::string>& excludingBundleID) {
  std::vector<WindowCandidate> kept;
  for (const auto& candidate : candidates) {
    if (isOffered(candidate, excludingBundleID)) kept.push_back(candidate);
  }
  return kept;
}

// The enumerators are declared display, window, app, so sorting by their raw values would put
// windows before applications.
int menuRank(CaptureSource::Kind kind) {
  switch (kind) {
    case CaptureSource::Kind::display:
      return 0;
    case CaptureSource::Kind::app:
      return 1;
    case CaptureSource::Kind::window:
      return 2;
  }
  return 2;
}

}  // namespace

// The prefix keeps the identifiers apart when numbers coincide: display 7 and window 7 become
// "display-7" and "window-7".
std::string CaptureSource::displayID(std::uint32_t displayNumber) {
  return "display-" + std::to_string(displayNumber);
}

std::string CaptureSource::windowID(std::uint32_t windowNumber) {
  return "window-" + std::to_string(windowNumber);
}

std::string CaptureSource::appID(std::int32_t processID) {
  return "app-" + std::to_string(processID);
}

std::vector<CaptureSource> CaptureSource::windowSources(
    const std::vector<WindowCandidate>& candidates,
    const std::optional<std::string>& excludingBundleID) {
  std::vector<WindowCandidate> windows = offeredWindows(candidates, excludingBundleID);
  std::stable_sort(windows.begin(), windows.end(),
                   [](const WindowCandidate& a, const WindowCandidate& b) {
                     // A non-zero result decides; zero falls through to the next key. The window
                     // number at the end gives two windows with the same application and title a
                     // fixed order.
                     if (int c = localizedStandardCompare(orEmpty(a.appName), orEmpty(b.appName)))
                       return c < 0;
                     if (int c = localizedStandardCompare(orEmpty(a.title), orEmpty(b.title)))
                       return c < 0;
                     return a.windowID < b.windowID;
                   });
  std::vector<CaptureSource> sources;
  sources.reserve(windows.size());
  for (const auto& w : windows) {
    sources.push_back(CaptureSource{windowID(w.windowID), Kind::window,
                                    appNameOrDefault(w.appName) + ": " + *w.title,
                                    Size{w.frame.width, w.frame.height}});
  }
  return sources;
}

std::vector<AppSource> CaptureSource::appSources(
    const std::vector<WindowCandidate>& candidates, const std::vector<DisplayCandidate>& displays,
    const std::optional<std::string>& excludingBundleID) {
  // Must come before the fallback is chosen, because front() on an empty vector is undefined.
  if (displays.empty()) return {};
  const auto mainDisplay = std::find_if(displays.begin(), displays.end(),
                                        [](const DisplayCandidate& d) { return d.isMain; });
  const DisplayCandidate& fallback =
      mainDisplay != displays.end() ? *mainDisplay : displays.front();

  // Each process's largest window; the earliest one wins among equal areas.
  std::map<std::int32_t, WindowCandidate> largest;
  for (const auto& w : offeredWindows(candidates, excludingBundleID)) {
    // try_emplace leaves an existing entry untouched, so a later window replaces it only through
    // the strict comparison below: after 800 x 600, a 1000 x 480 window (also 480000) changes
    // nothing, while 1000 x 500 takes over.
    auto [it, inserted] = largest.try_emplace(w.processID, w);
    if (!inserted &&
        w.frame.width * w.frame.height > it->second.frame.width * it->second.frame.height)
      it->second = w;
  }

  std::vector<AppSource> apps;
  apps.reserve(largest.size());
  for (const auto& [processID, window] : largest) {
    const double centreX = window.frame.midX();
    const double centreY = window.frame.midY();
    // With displays side by side at x 0 and 1920, each 1920 wide, a window at x 1800 that is 400
    // wide has its centre at 2000 and goes to the second, although it begins on the first.
    const auto containing =
        std::find_if(displays.begin(), displays.end(),
                     [&](const DisplayCandidate& d) { return d.frame.contains(centreX, centreY); });
    const DisplayCandidate& display = containing != displays.end() ? *containing : fallback;
    apps.push_back(AppSource{
        CaptureSource{appID(processID), Kind::app, appNameOrDefault(window.appName) + " (app)",
                      Size{display.frame.width, display.frame.height}},
        processID, display.displayID});
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppSource& a, const AppSource& b) {
    // Two processes of the same application have equal titles, so the process identifier settles
    // their order.
    if (int c = localizedStandardCompare(a.source.title, b.source.title)) return c < 0;
    return a.processID < b.processID;
  });
  return apps;
}

std::vector<CaptureSource> CaptureSource::menuOrder(std::vector<CaptureSource> sources) {
  // The sort has to be stable, since entries of one kind compare as equal and would otherwise lose
  // their order by title.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const CaptureSource& a, const CaptureSource& b) {
                     return menuRank(a.kind) < menuRank(b.kind);
                   });
  return sources;
}

}  // namespace vantorel
