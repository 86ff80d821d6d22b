// The viewer page: the one HTML document every viewer opens at "/" and "/index.html".
//
// It shows the shared screen scaled to fit the window on a near-black background: a canvas drawn
// from the region updates ("/updates") where the browser can, else the live MJPEG stream
// ("/stream") as a single image (also the picture without script). Until the first picture
// arrives, and whenever its source breaks, an idle block shows the brand's logo or name and one
// line of text; on a break the page connects again every two seconds by itself. The page loads
// nothing from anywhere but its own server.
//
// While the server keeps the settled screens ("/screens"), the page also lets the viewer look
// back: controls that appear on a pointer movement, a tap or a key and fade 3 s later (Earlier,
// Later, Live with how many screens the viewer is behind, Hold, Zoom in, Zoom out, Fit, Save,
// Download All), the arrow keys, L, H or space, + - 0 and S, wheel and pinch zoom, drag and
// one-finger pan, double-tap 2x and swipes. A held, zoomed or earlier screen is shown at full
// size on a layer over the live picture, which stays connected underneath. The image fallback
// offers Save and Download All only.
//
// Also the home of the HTML escaping that all the pages use.
//
// Pure functions of their arguments; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/BrandConfig.h"

namespace vantorel {

namespace ViewerPage {

inline constexpr std::string_view defaultWaiting =
    "Vantorel - waiting for the presenter to start sharing";
inline constexpr std::string_view defaultDisconnected = "Stream disconnected - reconnecting";

// The complete document for the optional brand block:
// - title: the brand's name, or "Vantorel";
// - idle top: the logo ("/brand/image") when `image` is set, else the name in the brand colour
//   when `name` is set (the colour only if BrandConfig::isValidColor accepts it, else "#ccc"),
//   else nothing;
// - hint: the waiting text (brand `waiting`, else defaultWaiting; an empty text stays empty),
//   with the disconnected text (brand `disconnected`, else defaultDisconnected) in a data
//   attribute for the script to show when the stream breaks;
// - the "Brand" font face from "/brand/font" first in the font stack when `font` is set.
// Every brand text is escaped; `image` and `font` are only tested for presence.
// The inline script puts the picture in place (the updates canvas, or the "/stream?<milliseconds>"
// image where the browser lacks what the canvas needs, "/updates" answers 404 or fails twice) and
// hides the idle block once it is painted; when the picture's source fails, or a "/status" request
// (made every two seconds) fails at the network level, it shows the disconnected text and
// connects again two seconds later, again and again. Without script the markup's image shows
// "/stream". Between the idle block and the script: the held-screen layer ("#held") and the
// controls ("#look", a toolbar whose buttons carry their accessible names), both hidden until
// the script shows them.
[[nodiscard]] std::string html(const std::optional<BrandConfig>& brand);

// HTML escaping, safe for element text and double-quoted attribute values: "&" -> "&amp;",
// "<" -> "&lt;", ">" -> "&gt;", "\"" -> "&quot;", "'" -> "&#39;"; every other byte is copied
// unchanged, so UTF-8 sequences (a letter with combining marks, any script) pass through whole.
// Each of the five characters is replaced wherever it occurs, also when a combining mark
// follows it: such a pair is one user-perceived character, but left alone it would still end an
// attribute value.
[[nodiscard]] std::string escape(std::string_view text);

// The pieces every page takes from the brand's `font` (set or not): the style rule that declares
// the "Brand" face from "/brand/font" (ending in a line feed and six spaces, ready to precede the
// next rule), or nothing; and the font stack, with "Brand" first when the face is declared.
[[nodiscard]] std::string_view fontFaceRule(const std::optional<BrandConfig>& brand);
[[nodiscard]] std::string_view fontStack(const std::optional<BrandConfig>& brand);

}  // namespace ViewerPage

}  // namespace vantorel
