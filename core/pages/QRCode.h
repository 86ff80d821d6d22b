// A QR code drawn as inline SVG, for a page the room can scan.
//
// Pure function of its argument (libqrencode keeps no state between calls); safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::QRCode {

// Modules of white border on every side of the symbol (the quiet zone readers need).
inline constexpr int kQuietZone = 4;

// An <svg> element holding `text` (its bytes as they stand) at error correction level M: a white
// square of (modules + 2 * kQuietZone) units with one black path of the dark modules, drawn with
// crisp edges so it stays sharp at any size. The element has no width or height of its own; the
// page sizes it. Nothing when the text does not fit a QR code (over 2331 bytes at level M).
[[nodiscard]] std::optional<std::string> svg(std::string_view text);

}  // namespace vantorel::QRCode
