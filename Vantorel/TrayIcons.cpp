/*
 * Chooses the icon name in two steps: hostRecolours matches the desktop list against known names,
 * and forHost uses such an answer to keep or strip the "-symbolic" ending.
 */
#include "Vantorel/TrayIcons.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vantorel::TrayIcons {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

constexpr std::string_view kSymbolic = "-symbolic";

}  // namespace

bool hostRecolours(std::string_view currentDesktop) {
  static constexpr std::array<std::string_view, 5> kRecolouring = {"GNOME", "KDE", "XFCE", "Budgie",
                                                                   "Unity"};
  // "ubuntu:GNOME" takes two passes: "ubuntu" matches nothing, then "GNOME" returns true.
  while (!currentDesktop.empty()) {
    const std::size_t colon = currentDesktop.find(':');
    const std::string_view name = currentDesktop.substr(0, colon);
    if (std::ranges::any_of(kRecolouring,
                            [name](std::string_view known) { return sameLetters(name, known); })) {
      return true;
    }
    // Needed after the last name: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (colon == std::string_view::npos) break;
    currentDesktop.remove_prefix(colon + 1);
  }
  return false;
}

std::string forHost(std::string_view symbolicName, bool recolours) {
  // A name without the ending comes back unchanged for either kind of host.
  if (recolours || !symbolicName.ends_with(kSymbolic)) return std::string(symbolicName);
  symbolicName.remove_suffix(kSymbolic.size());
  return std::string(symbolicName);
}

}  // namespace vantorel::TrayIcons
