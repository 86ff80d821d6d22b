/*
 * Checks the choice between symbolic and full-colour tray icons: first whether the desktop's name
 * means that its host recolours icons, then which icon name follows from that answer.
 */
#include <gtest/gtest.h>

#include "Vantorel/TrayIcons.h"

namespace vantorel {
namespace {

// The value is a list separated by colons, and one matching part is enough. Parts must match
// whole, so "GNOMEX" fails, but "xfce" shows that case is ignored.
TEST(TrayIconsTest, OnlyDesktopsWhoseHostsRecolourGetTheSymbolicPair) {
  struct Case {
    const char* currentDesktop;
    bool recolours;
  };
  const Case cases[] = {
      {"GNOME", true},
      {"ubuntu:GNOME", true},
      {"KDE", true},
      {"XFCE", true},
      {"xfce", true},
      {"Budgie:GNOME", true},
      {"Unity", true},
      {"LXQt", false},
      {"sway", false},
      {"", false},
      {"openbox", false},
      {"X-Cinnamon", false},
      {"GNOME-Flashback:GNOME", true},
      {"GNOMEX", false},
      {":", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currentDesktop);
    EXPECT_EQ(TrayIcons::hostRecolours(c.currentDesktop), c.recolours);
  }
}

// Dropping "-symbolic" gives the full-colour name; a name without that ending stays as it is.
TEST(TrayIconsTest, HostsThatDoNotRecolourGetTheFullColourIconOfTheSameState) {
  EXPECT_EQ(TrayIcons::forHost("vantorel-idle-symbolic", false), "vantorel-idle");
  EXPECT_EQ(TrayIcons::forHost("vantorel-sharing-symbolic", false), "vantorel-sharing");
  EXPECT_EQ(TrayIcons::forHost("vantorel-sharing-symbolic", true), "vantorel-sharing-symbolic");
  EXPECT_EQ(TrayIcons::forHost("vantorel-idle", false), "vantorel-idle");
}

}  // namespace
}  // namespace vantorel
