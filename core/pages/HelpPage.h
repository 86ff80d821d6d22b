// The help page, served at "/help" and "/help/": the presenter's documentation of the whole
// program, generated per request from the brand block, the published host label and the port, so
// that it names the brand, shows the logo and gives the exact address viewers must type.
//
// Its text states numbers the rest of the program implements (the 300 Mbps default budget, the
// motion rate never below 4 and 20 for one wired viewer, the -2/-3 collision names, the
// configuration keys and their defaults); keep them in step when those change. The page has no
// script and loads nothing but the brand image and font from its own server.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/BrandConfig.h"

namespace vantorel::HelpPage {

// The configuration keys the page documents: every key of the configuration file.
inline constexpr std::array<std::string_view, 9> documentedConfigKeys = {
    "port",      "scale",      "jpegQuality", "motionQuality", "fps",
    "motionFps", "budgetMbps", "hostname",    "brand"};

// The page's second-level headings, in order; the page has no others.
inline constexpr std::array<std::string_view, 8> sectionTitles = {
    "First launch",        "Sharing your screen",
    "Participant uploads", "The stream line",
    "Network tips",        "Updates",
    "The config file",     "Branding the idle screen"};

// The complete document. The title is the brand's name (escaped), else "Vantorel", followed by
// " Help"; the header shows the logo ("/brand/image") when the brand sets `image`, else the name as
// text. `hostLabel` (escaped; "vantorel" when empty, so the page shows the default address even
// with name publication off) appears as "<label>.local" and in the example configuration; the
// address viewers type appears three times (sharing, uploads with "upload/" appended, network
// tips): `numericURL` (escaped) when given, which the server passes while no name is published
// (name publication off, or not registered yet), else "http://<label>.local/" with ":<port>"
// before the final "/" unless `port` is 80. The "Brand" font face from "/brand/font" comes first
// in the font stack when the brand sets `font`.
[[nodiscard]] std::string html(const std::optional<BrandConfig>& brand, std::string_view hostLabel,
                               std::uint16_t port,
                               const std::optional<std::string>& numericURL = std::nullopt);

}  // namespace vantorel::HelpPage
