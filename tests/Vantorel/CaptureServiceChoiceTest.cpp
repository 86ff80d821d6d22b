/*
 * Checks which capture service is chosen for a given set of environment variables, using a table
 * and a lookup function in place of the real environment.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Vantorel/CaptureServiceChoice.h"

namespace vantorel {
namespace {

TEST(CaptureServiceChoiceTest, ThePortalOnWaylandSessionsAndTheOverrideFirst) {
  struct Case {
    std::map<std::string, std::string> environment;
    CaptureServiceKind expected;
  };
  // A known VANTOREL_CAPTURE value beats everything else, while "other" is ignored. Next comes the
  // session type: "wayland" gives the portal even when DISPLAY is set. Without a session type,
  // WAYLAND_DISPLAY gives the portal only if DISPLAY doesn't name a display, so "wayland-0"
  // together with ":0" gives x11.
  const Case cases[] = {
      {{}, CaptureServiceKind::x11},
      {{{"DISPLAY", ":0"}}, CaptureServiceKind::x11},
      {{{"XDG_SESSION_TYPE", "wayland"}}, CaptureServiceKind::portal},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, CaptureServiceKind::portal},
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, CaptureServiceKind::x11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, CaptureServiceKind::portal},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, CaptureServiceKind::x11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, CaptureServiceKind::portal},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"VANTOREL_CAPTURE", "x11"}}, CaptureServiceKind::x11},
      {{{"DISPLAY", ":0"}, {"VANTOREL_CAPTURE", "portal"}}, CaptureServiceKind::portal},
      {{{"DISPLAY", ":0"}, {"VANTOREL_CAPTURE", "other"}}, CaptureServiceKind::x11},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.environment) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    const auto kind = chooseCaptureService([&](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      // An absent variable is reported as no value.
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(kind, c.expected);
  }
}

}  // namespace
}  // namespace vantorel
