// Which of our two icon pairs the tray item shows. Hosts that recolour symbolic icons to their
// panel's text colour (GNOME Shell, KDE Plasma, XFCE, Budgie, Unity) get the symbolic pair
// ("vantorel-idle-symbolic", "vantorel-sharing-symbolic"), drawn there like the desktop's own.
// Every other host (LXQt, waybar, XEmbed trays, openbox panels...) draws an icon in its file's
// colours, so there the item shows the full-colour pair ("vantorel-idle", "vantorel-sharing"): a
// light glyph on a blue square, or on an orange-red disc while sharing, with a light rim, which
// reads on dark and light panels alike.
//
// Pure functions; no state. Called on the GTK thread by the tray view.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::TrayIcons {

// Whether the tray host of the desktop named by XDG_CURRENT_DESKTOP (a colon-separated list,
// matched case-insensitively; empty when unset) recolours symbolic icons.
[[nodiscard]] bool hostRecolours(std::string_view currentDesktop);

// The icon to hand the host for the menu's `symbolicName` (a name ending in "-symbolic"): the
// name itself when the host recolours, else the full-colour icon of the same state (the name
// without "-symbolic").
[[nodiscard]] std::string forHost(std::string_view symbolicName, bool recolours);

}  // namespace vantorel::TrayIcons
