// The code page: what a browser gets instead of the viewer or upload page while the room has an
// access code and the browser has not shown it yet.
//
// One field and one button; the form posts "code" and "next" (the page asked for) to "/access".
// No script and nothing to load: the brand files are behind the code too, so the page shows the
// brand's name as text and uses the system font.
//
// Pure function of its arguments; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/BrandConfig.h"

namespace vantorel::AccessPage {

inline constexpr std::string_view kPrompt = "Enter the code the Pro shows";
inline constexpr std::string_view kWrongCode = "That code is not right";
inline constexpr std::string_view kTooManyTries = "Too many wrong codes; try again in a minute";

// The line shown above the form, if any.
enum class Notice { none, wrongCode, tooManyTries };

// The pages a code opens, the only places "/access" sends a browser back to.
[[nodiscard]] bool isGatedPage(std::string_view path);

// The complete document. `next` is the page to return to once the code is right (anything that
// is not a gated page becomes "/"); `notice` adds the kWrongCode or kTooManyTries line.
[[nodiscard]] std::string html(const std::optional<BrandConfig>& brand, std::string_view next,
                               Notice notice);

}  // namespace vantorel::AccessPage
